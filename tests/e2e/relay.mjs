// The relay stand-in (tests/interop/relay.py, Debian's python3 with
// python3-cryptography) for the page tests: started in a private folder,
// driven through its plain-HTTP control port on 127.0.0.1.
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = resolve(here, "../interop/relay.py");

export function startRelay(folder) {
  mkdirSync(folder, { mode: 0o700, recursive: true });
  const child = spawn("/usr/bin/python3", [SCRIPT, "--dir", folder], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (c) => (err += c.toString()));
  return new Promise((resolveRelay, reject) => {
    const timer = setTimeout(() => reject(new Error("relay stand-in did not start: " + err)), 30000);
    child.on("exit", (code) => reject(new Error("relay stand-in ended with " + code + ": " + err)));
    child.stdout.on("data", (chunk) => {
      out += chunk.toString();
      const end = out.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      const info = JSON.parse(out.slice(0, end));
      const control = `http://127.0.0.1:${info.control}`;
      const call = async (method, path, body) => {
        const r = await fetch(control + path, {
          method,
          headers: { "Content-Type": "application/json" },
          body: method === "POST" ? JSON.stringify(body || {}) : undefined,
        });
        const value = await r.json();
        if (!r.ok) throw new Error(`relay control ${path}: ${r.status} ${JSON.stringify(value)}`);
        return value;
      };
      resolveRelay({
        base: `https://127.0.0.1:${info.port}`,
        ca: info.ca,
        post: (path, body) => call("POST", path, body),
        get: (path) => call("GET", path),
        entries: async (kind) => (await call("GET", "/log")).entries.filter((e) => !kind || e.kind === kind),
        stop: () => child.kill("SIGTERM"),
      });
    });
  });
}

// The environment of a program that talks to this stand-in, and only to it.
export function relayEnv(env, relay) {
  const out = { ...env, ZELTO_API_BASE: relay.base, CURL_CA_BUNDLE: relay.ca, no_proxy: "*", NO_PROXY: "*" };
  for (const name of ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"]) {
    delete out[name];
  }
  return out;
}
