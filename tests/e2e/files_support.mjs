// The file manager's page against the real program: a private home with its
// known folders, paired test phones that serve folders of their own
// (testpeer serve-phone), and the page in Chromium behind the IPC double.
import { spawn, execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { makePlace, startProgram, launchBrowser, waitInPage, ZELTO } from "./harness.mjs";
import { installWire } from "./support/wire.js";

const here = dirname(fileURLToPath(import.meta.url));
export const TESTPEER = process.env.ZELTO_TESTPEER || resolve(dirname(ZELTO), "../tools/testpeer/testpeer");

export function write(path, content = "x") {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
}

// A place with a home holding Downloads and Documents, the user directories
// file that names them, a private Trash and a recording xdg-open first on PATH.
export function makeFilesPlace({ downloads = true } = {}) {
  const place = makePlace();
  const home = place.home;
  const bin = join(place.root, "bin");
  mkdirSync(bin);
  place.xdgOpenLog = join(place.root, "xdg-open.log");
  writeFileSync(join(bin, "xdg-open"), '#!/bin/sh\nprintf "%s\\n" "$*" >> "' + place.xdgOpenLog + '"\n', { mode: 0o755 });
  for (const sub of [".config", ".local/share", ".cache", "Documents"]) mkdirSync(join(home, sub), { recursive: true });
  let dirs = 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n';
  if (downloads) {
    mkdirSync(join(home, "Downloads"));
    dirs += 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n';
  }
  writeFileSync(join(home, ".config", "user-dirs.dirs"), dirs);
  Object.assign(place.env, {
    PATH: bin + ":" + (process.env.PATH || "/usr/bin:/bin"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(place.run, "no-bus"),
  });
  place.trash = join(home, ".local/share/Trash/files");
  return place;
}

function run(file, args, env) {
  return new Promise((resolveRun, reject) => {
    execFile(file, args, { env, timeout: 60000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(file + " " + args.join(" ") + ": " + err.message + "\n" + stdout + stderr));
      else resolveRun(stdout);
    });
  });
}

// The program, Chromium and the file manager's page on the IPC double.
export async function openFiles(place, { beforeLoad } = {}) {
  const program = startProgram(place);
  const url = await program.url;
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1120, height: 720 }, locale: "zh-CN" });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  const wire = await installWire(page);
  holdable(wire);
  const files = url.replace(/index\.html$/, "files.html");
  const phones = [];
  const f = { place, program, browser, context, page, wire, problems, url: files, phones };
  // The page must be served before a phone can pair through it.
  if (beforeLoad) await beforeLoad(f);
  await page.goto(files);
  await waitInPage(page, () => document.querySelector("#pane-pc .crumb") !== null);
  f.close = async () => {
    for (const p of phones) p.stop();
    await browser.close().catch(() => {});
    program.child.kill("SIGTERM");
    const end = await program.exited;
    await Promise.all(phones.map((p) => p.ended));
    place.remove();
    if (end.code !== 0) throw new Error("the program ended with " + JSON.stringify(end) + "\n" + program.stderr());
  };
  return f;
}

// Pairs a test phone by the program's QR link, through a page of the program.
export async function pairPhone(f, name, { app } = {}) {
  const identity = join(f.place.root, name.replace(/\W/g, "_") + ".json");
  const probe = await f.context.newPage();
  await probe.goto(f.url.replace(/files\.html$/, "index.html"));
  await waitInPage(probe, () => typeof window.zelto === "object");
  const qr = await probe.evaluate(() => window.zelto.invoke("pairing_qr"));
  await probe.close();
  const args = ["pair", "--uri", qr.uri, "--identity", identity, "--host", "127.0.0.1", "--port", "53317", "--name", name];
  if (app) args.push("--app", app);
  await run(TESTPEER, args, process.env);
  return identity;
}

// A paired phone serving `root` (its "/sdcard" is root/sdcard) until stopped.
export function servePhone(f, identity, root, extra = []) {
  const child = spawn(TESTPEER, ["serve-phone", "--root", root, "--identity", identity, "--timeout", "600000", ...extra],
    { stdio: ["ignore", "pipe", "pipe"] });
  const phone = { child, lines: [], err: "" };
  let buffer = "";
  child.stdout.on("data", (chunk) => {
    buffer += chunk.toString();
    let cut;
    while ((cut = buffer.indexOf("\n")) >= 0) {
      phone.lines.push(buffer.slice(0, cut));
      buffer = buffer.slice(cut + 1);
    }
  });
  child.stderr.on("data", (chunk) => (phone.err += chunk.toString()));
  phone.ended = new Promise((r) => child.on("exit", r));
  phone.stop = () => {
    if (child.exitCode === null) child.kill("SIGTERM");
  };
  f.phones.push(phone);
  return phone;
}

// Replies of the program that a test lets through only when it says so: the
// double's recording and delivery stay as they are.
function holdable(wire) {
  const pass = wire.fromProgram.bind(wire);
  const rules = [];
  const kept = [];
  wire.fromProgram = (socket, message) => {
    let frame = null;
    try {
      frame = JSON.parse(String(message));
    } catch (e) {
      frame = null;
    }
    if (frame && frame.k === "reply") {
      const call = wire.calls.find((c) => c.id === frame.id);
      if (call && rules.some((r) => r(call))) {
        kept.push({ call, socket, message });
        wire.changed();
        return;
      }
    }
    pass(socket, message);
  };
  // Keeps the program's replies to calls that pass `test`.
  wire.keepReplies = (test) => rules.push(test);
  wire.keptCount = () => kept.length;
  // Lets every kept reply through, in order.
  wire.letGo = () => {
    rules.length = 0;
    for (const k of kept.splice(0)) pass(k.socket, k.message);
  };
}

export async function waitFor(what, fn, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The names shown in a pane's list, in order.
export function rowNames(page, side) {
  return page.evaluate((s) => Array.from(document.querySelectorAll("#pane-" + s + " .row .name")).map((n) => n.textContent), side);
}

export function selectedNames(page, side) {
  return page.evaluate((s) => Array.from(document.querySelectorAll("#pane-" + s + " .row.selected")).map((n) => n.dataset.name), side);
}

export function toasts(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll("#toasts .toast")).map((t) => t.textContent));
}

export async function waitToast(page, text, timeout = 30000) {
  await waitFor("the toast " + text, async () => (await toasts(page)).includes(text), timeout);
}

export async function crumbPath(page, side) {
  return page.evaluate((s) => {
    const all = document.querySelectorAll("#pane-" + s + " .crumb");
    return all.length ? all[all.length - 1].dataset.path : null;
  }, side);
}

export async function waitPath(page, side, path, timeout = 30000) {
  await waitFor(side + " at " + path, async () => (await crumbPath(page, side)) === path &&
    page.evaluate((s) => !document.querySelector("#pane-" + s + " .status .loading"), side), timeout);
}

// Opens a folder by typing its path into the breadcrumb bar (its empty part
// turns it into a text field).
export async function typePath(page, side, path) {
  await page.evaluate((s) => document.querySelector("#pane-" + s + " .crumbs").click(), side);
  await page.fill("#pane-" + side + " .crumb-edit", path);
  await page.press("#pane-" + side + " .crumb-edit", "Enter");
  await waitPath(page, side, path);
}

export { waitInPage, here };
