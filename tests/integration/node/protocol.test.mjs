// Raw Engine.IO / Socket.IO exchanges against the conformance server: the
// handshake, heartbeats, upgrades, packet formats and every error path. The
// server must stay healthy after each.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startServer, once } from "./harness.mjs";

const PING_INTERVAL = 300;
const PING_TIMEOUT = 200;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function wsOpen(url) {
  const ws = new WebSocket(url);
  ws.on("error", () => {});
  ws.queue = [];
  ws.waiters = [];
  ws.on("message", (data, isBinary) => {
    const msg = isBinary ? Buffer.from(data) : data.toString();
    const w = ws.waiters.shift();
    if (w) w(msg);
    else ws.queue.push(msg);
  });
  ws.next = (ms = 3000) =>
    ws.queue.length
      ? Promise.resolve(ws.queue.shift())
      : new Promise((resolve, reject) => {
          const t = setTimeout(() => reject(new Error("no message")), ms);
          ws.waiters.push((m) => {
            clearTimeout(t);
            resolve(m);
          });
        });
  ws.closed = new Promise((resolve) => ws.on("close", resolve));
  return ws;
}

async function closesWithin(ws, ms) {
  return Promise.race([ws.closed.then(() => true), sleep(ms).then(() => false)]);
}

describe("Engine.IO", () => {
  let srv, http, wsUrl;
  before(async () => {
    srv = await startServer("socketio-conformance-server", { MODE: "engine.io", PORT: "0" });
    http = `http://127.0.0.1:${srv.port}/engine.io/`;
    wsUrl = `ws://127.0.0.1:${srv.port}/engine.io/`;
  });
  after(() => srv.stop());

  async function handshake() {
    const res = await fetch(`${http}?EIO=4&transport=polling`);
    assert.equal(res.status, 200);
    const body = await res.text();
    assert.equal(body[0], "0");
    return JSON.parse(body.slice(1));
  }
  const poll = (sid) => fetch(`${http}?EIO=4&transport=polling&sid=${sid}`);
  const post = (sid, body) => fetch(`${http}?EIO=4&transport=polling&sid=${sid}`, { method: "POST", body });

  test("polling handshake carries the session settings and CORS header", async () => {
    const res = await fetch(`${http}?EIO=4&transport=polling`, { headers: { origin: "http://any.example" } });
    assert.equal(res.headers.get("content-type"), "text/plain; charset=UTF-8");
    assert.equal(res.headers.get("access-control-allow-origin"), "*");
    const open = JSON.parse((await res.text()).slice(1));
    assert.equal(typeof open.sid, "string");
    assert.deepEqual(open.upgrades, ["websocket"]);
    assert.equal(open.pingInterval, PING_INTERVAL);
    assert.equal(open.pingTimeout, PING_TIMEOUT);
    assert.equal(open.maxPayload, 1000000);
  });

  test("bad query parameters and methods get 400", async () => {
    const cases = [
      ["?transport=polling", "GET", 5],
      ["?EIO=abc&transport=polling", "GET", 5],
      ["?EIO=3&transport=polling", "GET", 5],
      ["?EIO=4", "GET", 0],
      ["?EIO=4&transport=abc", "GET", 0],
      ["?EIO=4&transport=polling", "PUT", 2],
      ["?EIO=4&transport=polling&sid=nope", "GET", 1],
      ["?EIO=4&transport=polling&sid=nope", "POST", 1],
    ];
    for (const [query, method, code] of cases) {
      const res = await fetch(http + query, { method });
      assert.equal(res.status, 400, query);
      assert.equal((await res.json()).code, code, query);
    }
    await handshake();
  });

  test("websocket handshake, and refusal of bad parameters", async () => {
    const ws = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    const open = JSON.parse((await ws.next()).slice(1));
    assert.deepEqual(open.upgrades, []);
    ws.close();
    for (const q of ["?transport=websocket", "?EIO=abc&transport=websocket", "?EIO=4", "?EIO=4&transport=abc",
                     "?EIO=4&transport=websocket&sid=unknown"]) {
      const bad = wsOpen(wsUrl + q);
      assert.ok(await closesWithin(bad, 2000), q);
    }
  });

  test("polling heartbeat, and a session closed on a missing pong", async () => {
    const { sid } = await handshake();
    for (let i = 0; i < 3; i++) {
      const res = await poll(sid);
      assert.equal(await res.text(), "2");
      assert.equal(await (await post(sid, "3")).text(), "ok");
    }
    const quiet = await handshake();
    await sleep(PING_INTERVAL + PING_TIMEOUT + 150);
    assert.equal((await poll(quiet.sid)).status, 400);
  });

  test("websocket heartbeat, and a client that never answers pings is dropped", async () => {
    const ws = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    await ws.next();
    for (let i = 0; i < 3; i++) {
      assert.equal(await ws.next(), "2");
      ws.send("3");
    }
    ws.close();
    const silent = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    await silent.next();
    assert.ok(await closesWithin(silent, PING_INTERVAL + PING_TIMEOUT + 500));
  });

  test("a close packet ends the session; a pending poll gets a noop", async () => {
    const { sid } = await handshake();
    const [pollRes] = await Promise.all([poll(sid), sleep(50).then(() => post(sid, "1"))]);
    assert.equal(pollRes.status, 200);
    assert.equal(await pollRes.text(), "6");
    assert.equal((await poll(sid)).status, 400);
    const ws = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    await ws.next();
    ws.send("1");
    assert.ok(await closesWithin(ws, 2000));
  });

  test("upgrade from polling to websocket", async () => {
    const { sid } = await handshake();
    const pending = poll(sid);
    const ws = wsOpen(`${wsUrl}?EIO=4&transport=websocket&sid=${sid}`);
    await once(ws, "open");
    ws.send("2probe");
    assert.equal(await ws.next(), "3probe");
    assert.equal(await (await pending).text(), "6");
    ws.send("5");
    ws.send("4hello");
    assert.equal(await ws.next(), "4hello");
    // The old transport and a second websocket for the same session are refused.
    assert.equal((await poll(sid)).status, 400);
    const again = wsOpen(`${wsUrl}?EIO=4&transport=websocket&sid=${sid}`);
    assert.ok(await closesWithin(again, 2000));
    ws.close();
  });

  test("messages: text, binary and batches, over polling and websocket", async () => {
    const { sid } = await handshake();
    await post(sid, "4hello\x1ebAQIDBA==\x1e4world");
    let got = "";
    while (got.split("\x1e").length < 3) {
      const text = await (await poll(sid)).text();
      got += (got ? "\x1e" : "") + text.split("\x1e").filter((p) => p !== "2").join("\x1e");
    }
    assert.equal(got, "4hello\x1ebAQIDBA==\x1e4world");
    const ws = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    await ws.next();
    ws.send("4héllo");
    assert.equal(await ws.next(), "4héllo");
    ws.send(Uint8Array.from([1, 2, 3, 4]));
    assert.deepEqual([...(await ws.next())], [1, 2, 3, 4]);
    ws.close();
  });

  test("oversized payloads and garbage close the session; the server stays healthy", async () => {
    const big = await handshake();
    const res = await post(big.sid, "4" + "x".repeat(1000001));
    assert.equal(res.status, 413);
    assert.equal((await poll(big.sid)).status, 400);

    const garbage = await handshake();
    assert.equal((await post(garbage.sid, "9what\x1e")).status, 400);
    assert.equal((await poll(garbage.sid)).status, 400);

    const ws = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    await ws.next();
    ws.send("x".repeat(1000001));
    assert.ok(await closesWithin(ws, 2000));
    const ws2 = wsOpen(`${wsUrl}?EIO=4&transport=websocket`);
    await ws2.next();
    ws2.send("zzz");
    assert.ok(await closesWithin(ws2, 2000));

    await handshake();
  });

  test("overlapping polls are refused and end the session", async () => {
    const { sid } = await handshake();
    const first = poll(sid);
    await sleep(30);
    const second = await poll(sid);
    assert.equal(second.status, 400);
    await first;
    assert.equal((await poll(sid)).status, 400);
  });
});

describe("Socket.IO", () => {
  let srv, wsUrl;
  before(async () => {
    srv = await startServer("socketio-conformance-server", { PORT: "0" });
    wsUrl = `ws://127.0.0.1:${srv.port}/socket.io/?EIO=4&transport=websocket`;
  });
  after(() => srv.stop());

  // Opens a connection and skips the Engine.IO open packet; answers pings.
  async function eio() {
    const ws = wsOpen(wsUrl);
    await ws.next();
    const next = ws.next.bind(ws);
    ws.next = async (ms) => {
      for (;;) {
        const m = await next(ms);
        if (m === "2") ws.send("3");
        else return m;
      }
    };
    return ws;
  }

  test("connect to namespaces, with and without a payload", async () => {
    for (const [send, nsp, auth] of [
      ["40", "", {}],
      ['40{"token":"123"}', "", { token: "123" }],
      ["40/custom,", "/custom,", {}],
      ['40/custom,{"token":"abc"}', "/custom,", { token: "abc" }],
    ]) {
      const ws = await eio();
      ws.send(send);
      const ok = await ws.next();
      assert.ok(ok.startsWith(`40${nsp}{"sid":"`), ok);
      assert.equal(await ws.next(), `42${nsp}["auth",${JSON.stringify(auth)}]`);
      ws.close();
    }
  });

  test("an unknown namespace gets CONNECT_ERROR", async () => {
    const ws = await eio();
    ws.send("40/random");
    assert.equal(await ws.next(), '44/random,{"message":"Invalid namespace"}');
    ws.close();
  });

  test("no CONNECT in time, or an invalid first packet, closes the connection", async () => {
    const idle = await eio();
    assert.ok(await closesWithin(idle, 2500));
    const bad = await eio();
    bad.send("4abc");
    assert.ok(await closesWithin(bad, 1000));
  });

  test("leaving a namespace keeps the connection", async () => {
    for (const [join, leave] of [["40", "41"], ["40/custom,", "41/custom,"]]) {
      const ws = wsOpen(wsUrl);
      await ws.next();
      ws.send(join);
      await ws.next();
      await ws.next();
      ws.send(leave);
      assert.equal(await ws.next(), "2");
      ws.close();
    }
  });

  test("events, acks and binary attachments", async () => {
    const ws = await eio();
    ws.send("40");
    await ws.next();
    await ws.next();
    ws.send('42["message",1,"2",{"3":[true]}]');
    assert.equal(await ws.next(), '42["message-back",1,"2",{"3":[true]}]');
    ws.send('42456["message-with-ack",1,"2",{"3":[false]}]');
    assert.equal(await ws.next(), '43456[1,"2",{"3":[false]}]');

    ws.send('452-["message",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    ws.send(Uint8Array.from([1, 2, 3]));
    ws.send(Uint8Array.from([4, 5, 6]));
    assert.equal(await ws.next(), '452-["message-back",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    assert.deepEqual([...(await ws.next())], [1, 2, 3]);
    assert.deepEqual([...(await ws.next())], [4, 5, 6]);

    ws.send('452-789["message-with-ack",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    ws.send(Uint8Array.from([1, 2, 3]));
    ws.send(Uint8Array.from([4, 5, 6]));
    assert.equal(await ws.next(), '462-789[{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    assert.deepEqual([...(await ws.next())], [1, 2, 3]);
    assert.deepEqual([...(await ws.next())], [4, 5, 6]);
    ws.close();
  });

  test("malformed packets close the connection", async () => {
    for (const bad of ["4abc", "42{}", '42abc["message-with-ack",1]', "42[]", "42[1,2]", "49", "452-[]\x00"]) {
      const ws = await eio();
      ws.send("40");
      await ws.next();
      await ws.next();
      ws.send(bad);
      assert.ok(await closesWithin(ws, 1000), JSON.stringify(bad));
    }
    const ws = await eio();
    ws.send("40");
    assert.ok((await ws.next()).startsWith("40"));
    ws.close();
  });
});
