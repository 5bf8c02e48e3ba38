// The test peer (tools/testpeer) as a child of a page test: a phone or PC on
// 127.0.0.1 speaking the LAN protocol to the program under test.
import { spawn } from "node:child_process";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const TESTPEER = process.env.ZELTO_TESTPEER || resolve(here, "../../../build/test/tools/testpeer/testpeer");

// Starts `testpeer args...`; out() and err() give what it wrote so far,
// ended resolves with {code, out, err}.
export function peer(args, env = process.env) {
  const child = spawn(TESTPEER, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (c) => (out += c.toString()));
  child.stderr.on("data", (c) => (err += c.toString()));
  const ended = new Promise((resolveEnd) => child.on("exit", (code, signal) => resolveEnd({ code, signal, out, err })));
  return {
    child,
    ended,
    out: () => out,
    err: () => err,
    stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      return ended;
    },
  };
}

// Runs `testpeer args...` to its end; rejects unless it exits with 0.
export async function peerRun(args, env) {
  const p = peer(args, env);
  const end = await p.ended;
  if (end.code !== 0) throw new Error("testpeer " + args.join(" ") + " ended with " + end.code + ": " + end.err);
  return end;
}
