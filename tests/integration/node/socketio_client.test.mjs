// The real socket.io-client against our server, over every transport mode.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { io } from "socket.io-client";
import { startServer, once } from "./harness.mjs";

let server;
before(async () => {
  server = await startServer("socketio-test-server");
});
after(() => server.stop());

// Connects and resolves once connected; listeners for the welcome are set first.
async function connect(opts = {}, nsp = "/") {
  const socket = io(server.url + (nsp === "/" ? "" : nsp), { forceNew: true, reconnection: false, ...opts });
  const welcome = once(socket, "welcome");
  await once(socket, "connect");
  return { socket, welcome: (await welcome)[0] };
}

const modes = [
  { name: "polling only", transports: ["polling"], expect: "polling" },
  { name: "websocket only", transports: ["websocket"], expect: "websocket" },
  { name: "polling upgraded to websocket", transports: ["polling", "websocket"], expect: "websocket" },
];

for (const mode of modes) {
  test(`events, acks and binary: ${mode.name}`, async () => {
    const { socket, welcome } = await connect({ transports: mode.transports });
    try {
      assert.equal(welcome.id, socket.id);
      if (mode.expect === "websocket" && socket.io.engine.transport.name !== "websocket") {
        await once(socket.io.engine, "upgrade");
      }
      assert.equal(socket.io.engine.transport.name, mode.expect);

      // Client to server with an ack; the server also answers with an event.
      const echoed = once(socket, "echo");
      const ack = await socket.timeout(3000).emitWithAck("echo", 1, "two", { three: [true, null] }, "é ✈");
      assert.deepEqual(ack, 1);
      assert.deepEqual(await echoed, [1, "two", { three: [true, null] }, "é ✈"]);

      // Binary both ways.
      const bytes = Buffer.from([0, 1, 2, 250, 255]);
      const binAck = await socket.timeout(3000).emitWithAck("echo", { blob: bytes, n: 7 });
      assert.ok(Buffer.from(binAck.blob).equals(bytes));
      assert.equal(binAck.n, 7);
      const fromServer = once(socket, "binary");
      socket.emit("binary-please");
      const [label, data] = await fromServer;
      assert.equal(label, "bytes");
      assert.equal(Buffer.from(data).length, 256);
      assert.equal(Buffer.from(data)[255], 255);

      // The single-payload handler form.
      const payloadAck = await socket.timeout(3000).emitWithAck("payload", { armed: "false" });
      assert.deepEqual(payloadAck, { ok: true, got: { armed: "false" } });

      // Survives a few heartbeats (the server pings every 25 s by default, so
      // just check the link is still usable after a pause).
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(await socket.timeout(3000).emitWithAck("echo", "again"), "again");
    } finally {
      socket.close();
    }
  });
}

test("a broadcast reaches 20 clients", async () => {
  const clients = await Promise.all(
    Array.from({ length: 20 }, (_, i) => connect({ transports: i % 2 ? ["websocket"] : ["polling"] })),
  );
  try {
    const received = clients.map(({ socket }) => once(socket, "news"));
    clients[0].socket.emit("broadcast", { headline: "armed" }, 42);
    const all = await Promise.all(received);
    for (const args of all) assert.deepEqual(args, [{ headline: "armed" }, 42]);
  } finally {
    for (const { socket } of clients) socket.close();
  }
});

test("a stalled client is dropped without delaying the others", async () => {
  const small = await startServer("socketio-test-server", { MAX_QUEUE: "20" });
  const stalled = io(small.url, { forceNew: true, transports: ["websocket"], reconnection: false });
  const healthy = io(small.url, { forceNew: true, transports: ["websocket"], reconnection: false });
  try {
    await Promise.all([once(stalled, "connect"), once(healthy, "connect")]);
    stalled.io.engine.transport.ws._socket.pause(); // stops reading: its TCP buffers fill up
    let received = 0;
    healthy.on("load", () => received++);
    const done = once(healthy, "load-done", 30000);
    healthy.emit("start-load", 200, 150, 65536); // ~10 MB each, far beyond the socket buffers
    await done;
    assert.equal(received, 150);
    assert.match(small.output(), /is not keeping up .* disconnecting/);
    const gone = once(stalled, "disconnect", 10000);
    stalled.io.engine.transport.ws._socket.resume();
    await gone;
  } finally {
    stalled.close();
    healthy.close();
    small.stop();
  }
});

test("handlers run on their own threads: a slow one does not block others", async () => {
  const { socket } = await connect({ transports: ["websocket"] });
  try {
    const slow = socket.timeout(8000).emitWithAck("slow", 3000);
    const started = Date.now();
    assert.equal(await socket.timeout(3000).emitWithAck("echo", "fast"), "fast");
    assert.ok(Date.now() - started < 2000, "fast event waited for the slow one");
    assert.equal(await slow, "slept");
  } finally {
    socket.close();
  }
});

test("the client reconnects after the server closes its connection", async () => {
  const socket = io(server.url, { forceNew: true, transports: ["websocket"], reconnectionDelay: 100 });
  try {
    await once(socket, "connect");
    const firstId = socket.id;
    const gone = once(socket, "disconnect");
    socket.emit("drop-me");
    assert.equal((await gone)[0], "transport close");
    await once(socket, "connect");
    assert.notEqual(socket.id, firstId);
    assert.equal(await socket.timeout(3000).emitWithAck("echo", "back"), "back");
  } finally {
    socket.close();
  }
});

test("a server-side namespace disconnect is final", async () => {
  const { socket } = await connect({ transports: ["polling"] });
  const gone = once(socket, "disconnect");
  socket.emit("leave");
  assert.equal((await gone)[0], "io server disconnect");
  socket.close();
});

test("namespaces: a registered one connects, an unknown one is refused", async () => {
  const { socket, welcome } = await connect({ transports: ["websocket"] }, "/admin");
  assert.equal(welcome, "admin");
  socket.close();
  const stranger = io(server.url + "/nowhere", { forceNew: true, reconnection: false });
  const [err] = await once(stranger, "connect_error");
  assert.equal(err.message, "Invalid namespace");
  stranger.close();
});

test("origins: allowed and same-origin connect, others are refused", async () => {
  for (const [origin, ok] of [
    ["http://allowed.example", true],
    [server.url, true],
    ["http://evil.example", false],
  ]) {
    for (const transports of [["polling"], ["websocket"]]) {
      const socket = io(server.url, {
        forceNew: true,
        reconnection: false,
        transports,
        extraHeaders: { origin },
      });
      const outcome = await Promise.race([
        once(socket, "connect").then(() => true),
        once(socket, "connect_error").then(() => false),
      ]);
      socket.close();
      assert.equal(outcome, ok, `${origin} over ${transports}`);
    }
  }
});
