// The npm socket.io 4.8 server with the same load events as our test server,
// so one load generator can measure both.
import { createRequire } from "node:module";

// The npm packages live with the integration tests.
const require = createRequire(new URL("../../tests/integration/node/package.json", import.meta.url));
const { Server } = require("socket.io");

const io = new Server(Number(process.env.PORT || 0), { transports: ["websocket", "polling"] });
io.on("connection", (socket) => {
  socket.on("start-load", (hz, total, size, ack) => {
    const pad = "x".repeat(size);
    let i = 0;
    const start = performance.now();
    const tick = () => {
      if (i >= total) {
        io.emit("load-done", { count: total });
        return;
      }
      io.emit("load", { seq: i, t: Date.now() / 1000, pad });
      i += 1;
      setTimeout(tick, Math.max(0, start + (i * 1000) / hz - performance.now()));
    };
    tick();
    if (ack) ack("started");
  });
});
io.httpServer.on("listening", () => console.log(`listening on ${io.httpServer.address().port}`));
