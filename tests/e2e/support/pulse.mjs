// A private PulseAudio daemon for one page test, as tests/support/pulse_daemon
// starts it: user mode, no default script, an anonymous socket in a private
// 0700 folder, the null sinks out_a ("CABLE Input") and out_b and the null
// source in_a ("Mic"). setpriv ties its life to the test process.
import { spawn, execFile, execFileSync } from "node:child_process";
import { mkdirSync, chmodSync, existsSync, rmSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";

function onPath(tool) {
  try {
    execFileSync("sh", ["-c", 'command -v "$0"', tool], { stdio: "ignore" });
    return true;
  } catch (e) {
    return false;
  }
}

// Why the daemon cannot run here; null when it can.
export function pulseUnavailable() {
  for (const tool of ["pulseaudio", "pactl", "setpriv"]) {
    if (!onPath(tool)) return tool + " is not installed, so the page tests of the audio panel cannot run here";
  }
  return null;
}

function answers(path) {
  return new Promise((resolveOk) => {
    const s = net.connect(path);
    s.on("connect", () => {
      s.destroy();
      resolveOk(true);
    });
    s.on("error", () => resolveOk(false));
  });
}

export async function startPulse(dir) {
  mkdirSync(join(dir, "home"), { recursive: true });
  mkdirSync(join(dir, "pulse"), { recursive: true });
  chmodSync(dir, 0o700);
  const socket = join(dir, "pulse", "native");
  const env = { ...process.env, HOME: join(dir, "home"), XDG_RUNTIME_DIR: dir };
  const daemon = { server: "unix:" + socket, child: null, err: "" };
  daemon.start = async () => {
    const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
      "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
      "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
      "--load=module-null-sink sink_name=out_a sink_properties='device.description=\"CABLE Input\"'",
      "--load=module-null-sink sink_name=out_b",
      "--load=module-null-source source_name=in_a description=Mic"], { env, stdio: ["ignore", "ignore", "pipe"] });
    child.stderr.on("data", (d) => (daemon.err += d.toString()));
    daemon.child = child;
    const deadline = Date.now() + 20000;
    while (!(await answers(socket))) {
      if (Date.now() > deadline || child.exitCode !== null) throw new Error("the private sound server did not answer: " + daemon.err);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  daemon.stop = async () => {
    const child = daemon.child;
    daemon.child = null;
    if (child && child.exitCode === null) {
      const ended = new Promise((r) => child.on("exit", r));
      child.kill("SIGKILL");
      await ended;
    }
    if (existsSync(socket)) rmSync(socket, { force: true });
  };
  // pactl against this daemon; its standard output.
  daemon.pactl = (...args) => new Promise((resolveOut, reject) => {
    execFile("pactl", args, { env: { ...process.env, PULSE_SERVER: daemon.server, HOME: join(dir, "home") }, timeout: 30000 },
      (err, out, errText) => (err ? reject(new Error("pactl " + args.join(" ") + ": " + errText)) : resolveOut(out)));
  });
  // The percentages pactl shows for a sink's or source's channels.
  daemon.volumes = async (kind, name) => {
    const first = (await daemon.pactl("get-" + kind + "-volume", name)).split("\n")[0];
    return Array.from(first.matchAll(/(\d+)%/g), (m) => Number(m[1]));
  };
  daemon.muted = async (kind, name) => (await daemon.pactl("get-" + kind + "-mute", name)).includes("yes");
  await daemon.start();
  return daemon;
}
