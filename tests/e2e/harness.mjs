// Shared pieces of the page tests: the program started headless with its page
// host in a private folder, and Debian's Chromium with a fresh profile.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const ZELTO = process.env.ZELTO_BINARY || resolve(here, "../../build/test/app/zelto");
export const CHROMIUM = process.env.ZELTO_CHROMIUM || "/usr/bin/chromium";

// A private place for one program: data, runtime folder and home.
export function makePlace() {
  const root = mkdtempSync(join(tmpdir(), "zelto-e2e-"));
  const place = { root, data: join(root, "data"), run: join(root, "run"), home: join(root, "home") };
  mkdirSync(place.run, { mode: 0o700 });
  chmodSync(place.run, 0o700);
  mkdirSync(place.home);
  place.env = {
    ...process.env,
    XDG_RUNTIME_DIR: place.run,
    HOME: place.home,
    USERPROFILE: place.home,
    XDG_CACHE_HOME: join(place.home, ".cache"),
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
    ZELTO_PAGE_HOST: "1",
  };
  place.remove = () => rmSync(root, { recursive: true, force: true });
  return place;
}

// Starts the program and waits for its page host's address.
export function startProgram(place, args = ["--hidden"]) {
  const child = spawn(ZELTO, ["--data", place.data, ...args], { env: place.env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const url = new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error("no page host address; stderr:\n" + stderr)), 60000);
    child.stderr.on("data", (chunk) => {
      stderr += chunk.toString();
      const m = /\[page-host\] (\S+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error("the program ended with " + code + "; stderr:\n" + stderr)));
  });
  const exited = new Promise((resolveExit) => child.on("exit", (code, signal) => resolveExit({ code, signal })));
  return { child, url, exited, stderr: () => stderr };
}

// Runs a later launch of the program to its end.
export function launch(place, args) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(ZELTO, args, { env: place.env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk.toString()));
    child.on("error", reject);
    child.on("exit", (code) => resolveRun({ code, stderr }));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Waits until fn(arg), evaluated in the page, is truthy. The pages' policy
// forbids eval, which page.waitForFunction relies on; evaluate is not eval.
export async function waitInPage(page, fn, arg, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + fn);
    await new Promise((r) => setTimeout(r, 50));
  }
}
