// Starts a Nimbrel test executable and waits for its "listening on PORT" line.
import { spawn } from "node:child_process";
import path from "node:path";

export function binDir() {
  const dir = process.env.NIMBREL_BIN_DIR;
  if (!dir) throw new Error("NIMBREL_BIN_DIR is not set (the build's bin folder)");
  return dir;
}

export async function startServer(name, env = {}) {
  const child = spawn(path.join(binDir(), name), [], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${out}`)), 10000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening on (?:port )?(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`${name} exited with ${code}: ${out}`)));
  });
  child.stdout.on("data", (chunk) => {
    out += chunk;
  });
  return {
    port,
    output: () => out,
    url: `http://127.0.0.1:${port}`,
    child,
    stop() {
      child.kill("SIGKILL");
    },
  };
}

export function once(emitter, event, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${event}`)), ms);
    emitter.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}
