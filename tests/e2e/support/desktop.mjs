// Private desktop services for a page test: an X server of its own (Xvfb
// -displayfd), a session bus of its own, and xclip as "another program" on
// that X server's clipboard. Nothing of the machine's own display or bus is
// touched.
import { spawn, execFile } from "node:child_process";
import { writeFileSync } from "node:fs";

export function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let out = "";
    child.stdio[3].on("data", (d) => {
      out += d.toString();
      if (out.includes("\n")) resolveDisplay({ child, display: ":" + out.trim() });
    });
    child.on("exit", (code) => reject(new Error("Xvfb ended with " + code)));
  });
}

export function startBus(env) {
  return new Promise((resolveBus, reject) => {
    const child = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env, stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d.toString();
      if (out.includes("\n")) resolveBus({ child, address: out.trim() });
    });
    child.on("exit", (code) => reject(new Error("dbus-daemon ended with " + code)));
  });
}

// What the clipboard of `display` holds as `target`; null when nobody owns it
// or the owner does not offer that target.
export function xclipOut(display, target = "UTF8_STRING") {
  return new Promise((resolveOut) => {
    execFile("xclip", ["-selection", "clipboard", "-o", "-t", target], { env: { ...process.env, DISPLAY: display }, timeout: 20000 },
      (err, stdout) => resolveOut(err ? null : stdout));
  });
}

// xclip owning the clipboard of `display` with the bytes of `file` until it
// is ended (or another owner takes the clipboard).
export function xclipIn(display, file, text, target = "UTF8_STRING") {
  writeFileSync(file, text);
  return spawn("xclip", ["-selection", "clipboard", "-quiet", "-t", target, "-i", file],
    { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
}
