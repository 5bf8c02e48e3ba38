// Shared pieces of the page tests: the program started headless with its page
// host in a private folder, and Debian's Chromium with a fresh profile.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import net from "node:net";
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
    // The LAN pane on loopback: no network to scan or announce to, discovery
    // bound to 127.0.0.1 with the multicast group off.
    ZELTO_LAN_NETWORKS: "[]",
    ZELTO_DISCOVERY_PORT: "0",
    ZELTO_DISCOVERY_BIND: "127.0.0.1",
    ZELTO_DISCOVERY_SEND_FROM: "127.0.0.1",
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

// ------------------------------------------------------------ the management centre

// A port on 127.0.0.1 that nothing listens on (taken and given back at once).
export function closedPort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// A private place as makePlace gives, plus its own XDG folders and recording
// stand-ins first on PATH: `xdg-open` appends its arguments, one call a line,
// to <root>/xdg-open.log; `nmcli` answers as without NetworkManager, so no
// test ever opens this machine's hotspot.
export function makeDesktopPlace() {
  const place = makePlace();
  const bin = join(place.root, "bin");
  mkdirSync(bin);
  place.xdgOpenLog = join(place.root, "xdg-open.log");
  writeFileSync(join(bin, "xdg-open"), '#!/bin/sh\nprintf "%s\\n" "$*" >> "' + place.xdgOpenLog + '"\n', { mode: 0o755 });
  writeFileSync(join(bin, "nmcli"), '#!/bin/sh\necho "Error: NetworkManager is not running." >&2\nexit 8\n', { mode: 0o755 });
  for (const sub of [".config", ".local/share", ".local/state", ".cache", "Downloads"]) mkdirSync(join(place.home, sub), { recursive: true });
  Object.assign(place.env, {
    PATH: bin + ":" + (process.env.PATH || "/usr/bin:/bin"),
    XDG_CONFIG_HOME: join(place.home, ".config"),
    XDG_DATA_HOME: join(place.home, ".local/share"),
    XDG_STATE_HOME: join(place.home, ".local/state"),
    XDG_CACHE_HOME: join(place.home, ".cache"),
    XDG_DOWNLOAD_DIR: join(place.home, "Downloads"),
    DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(place.run, "no-bus"),
    https_proxy: "",
    http_proxy: "",
    no_proxy: "*",
  });
  place.xdgOpened = () => (existsSync(place.xdgOpenLog) ? readFileSync(place.xdgOpenLog, "utf8").split("\n").filter(Boolean) : []);
  return place;
}

const SANITIZER = /AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:/;

// Stops the program with SIGTERM: it must end with status 0 and no sanitizer report.
export async function stopProgram(program) {
  program.child.kill("SIGTERM");
  const end = await program.exited;
  if (end.code !== 0) throw new Error("the program ended with " + JSON.stringify(end) + "; stderr:\n" + program.stderr());
  if (SANITIZER.test(program.stderr())) throw new Error("sanitizer report:\n" + program.stderr());
}

// The management centre in Chromium against a running program:
//   const c = await openCentre({ args, env, prepare(place), script(wire) });
//   c.page, c.wire, c.place, c.program, c.problems; await c.close();
// Viewport 1120 × 760, locale zh-CN, time zone Asia/Shanghai. Any console
// error, page error or policy violation is collected in c.problems, which
// close() requires empty. Without `api` the update check goes to a closed port.
export async function openCentre(options = {}) {
  const place = options.place || makeDesktopPlace();
  if (options.prepare) await options.prepare(place);
  place.env.ZELTO_API_BASE = options.api || "http://127.0.0.1:" + (await closedPort());
  Object.assign(place.env, options.env || {});
  const program = startProgram(place, options.args || ["--hidden"]);
  const url = await program.url;
  const browser = await launchBrowser();
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1120, height: 760 },
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
    colorScheme: options.colorScheme || "light",
  });
  // A page clock that stands still until a test runs it.
  if (options.clock) {
    await context.clock.install(options.clock);
    await context.clock.pauseAt(new Date(options.clock.time.getTime() + 1));
  }
  const problems = [];
  const watch = (page) => {
    page.on("console", (m) => {
      // The browser's own favicon request carries no token and is refused, as it should be.
      if (m.type() === "error" && !(m.location().url || "").endsWith("/favicon.ico")) problems.push("console: " + m.text());
    });
    page.on("pageerror", (e) => problems.push("page: " + String(e)));
  };
  context.on("page", watch);
  // Policy violations, reported by the page itself before any script of it runs.
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("policy violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = await context.newPage();
  const { installWire } = await import("./support/wire.js");
  const wire = await installWire(page);
  if (options.script) options.script(wire);
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(url);
  await waitInPage(page, () => document.documentElement.dataset.started === "1");
  const centre = {
    place, program, browser, context, page, wire, problems, url,
    async close() {
      try {
        await browser.close();
      } finally {
        await stopProgram(program);
        place.remove();
      }
      if (problems.length) throw new Error("page problems:\n" + problems.join("\n"));
    },
  };
  return centre;
}

// Where a screenshot for a person goes.
export const SHOTS = resolve(here, "../../build/test/page-shots");
export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + ".png") });
}

// The HTTPS update fixture (tests/support/https_server.py): a throwaway CA
// for CURL_CA_BUNDLE and routes read afresh on every request.
export async function startHttps(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "routes.json"), "{}");
  const child = spawn("python3", [resolve(here, "../support/https_server.py"), dir], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error("the HTTPS fixture did not start: " + err)), 30000);
    child.stderr.on("data", (chunk) => {
      err += chunk.toString();
      const m = /port (\d+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error("the HTTPS fixture ended with " + code + ": " + err)));
  });
  return {
    base: "https://127.0.0.1:" + port,
    ca: join(dir, "ca.pem"),
    routes(table) {
      writeFileSync(join(dir, "routes.json"), JSON.stringify(table));
    },
    stop() {
      child.kill("SIGTERM");
    },
  };
}

// Reads the data folder's config.json.
export function readConfig(place) {
  return JSON.parse(readFileSync(join(place.data, "config.json"), "utf8"));
}

// Waits until fn() (in node) is truthy.
export async function eventually(fn, what = String(fn), timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    let v;
    try {
      v = await fn();
    } catch (e) {
      v = undefined;
    }
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
