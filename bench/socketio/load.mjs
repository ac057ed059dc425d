// Connects N websocket clients, has the server broadcast a ~300-byte event at
// a fixed rate, and reports delivery latency, server CPU per 100k delivered
// messages and server RSS per idle connection.
//   node load.mjs --url http://127.0.0.1:PORT --pid SERVER_PID [--clients 100 --hz 30 --count 600 --size 250]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../tests/integration/node/package.json", import.meta.url));
const { io } = require("socket.io-client");

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, v, i, all) => (i % 2 === 0 ? [...acc, [v.replace(/^--/, ""), all[i + 1]]] : acc), []),
);
const url = args.url;
const pid = Number(args.pid);
const clients = Number(args.clients || 100);
const hz = Number(args.hz || 30);
const count = Number(args.count || 600);
const size = Number(args.size || 250);

const ticks = () => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(f[11]) + Number(f[12]); // utime + stime, in clock ticks
};
const rssKb = () => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]);
const CLK_TCK = 100;

const rssBefore = rssKb();
const sockets = await Promise.all(
  Array.from({ length: clients }, () =>
    new Promise((resolve, reject) => {
      const s = io(url, { transports: ["websocket"], forceNew: true, reconnection: false });
      s.once("connect", () => resolve(s));
      s.once("connect_error", reject);
    }),
  ),
);
await new Promise((r) => setTimeout(r, 1000));
const rssIdle = rssKb();

const latencies = [];
let done = 0;
const finished = new Promise((resolve) => {
  for (const s of sockets) {
    s.on("load", (m) => latencies.push(Date.now() / 1000 - m.t));
    s.once("load-done", () => {
      if (++done === clients) resolve();
    });
  }
});
const cpu0 = ticks();
const t0 = Date.now();
sockets[0].emit("start-load", hz, count, size);
await finished;
const cpuSeconds = (ticks() - cpu0) / CLK_TCK;
const wall = (Date.now() - t0) / 1000;
for (const s of sockets) s.close();

latencies.sort((a, b) => a - b);
const q = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] * 1000;
const result = {
  delivered: latencies.length,
  expected: clients * count,
  wall_s: Number(wall.toFixed(2)),
  p50_ms: Number(q(0.5).toFixed(3)),
  p99_ms: Number(q(0.99).toFixed(3)),
  server_cpu_s_per_100k: Number(((cpuSeconds / latencies.length) * 100000).toFixed(3)),
  rss_kb_per_idle_connection: Number(((rssIdle - rssBefore) / clients).toFixed(1)),
};
console.log(JSON.stringify(result));
process.exit(0);
