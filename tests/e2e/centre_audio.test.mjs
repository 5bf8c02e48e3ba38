// The audio panel of Settings against the running program on a private
// PulseAudio daemon: the devices it lists, mute, volume and default device
// carried out on the sound server (read back with pactl), a change made with
// pactl redrawing the panel, and a sound server that went away.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { openCentre, waitInPage, eventually, shot } from "./harness.mjs";
import { pulseUnavailable, startPulse } from "./support/pulse.mjs";
import { recordToasts, waitToastText, toastCount } from "./support/toasts.mjs";

const why = pulseUnavailable();
if (why && process.env.CI === "true") throw new Error(why);
const skip = why || false;

let c, pulse, pulseDir;

before(async () => {
  if (skip) return;
  pulseDir = mkdtempSync(join(tmpdir(), "zelto-pulse-"));
  pulse = await startPulse(pulseDir);
  c = await openCentre({ env: { PULSE_SERVER: pulse.server } });
  await recordToasts(c.page);
  await c.page.click('.nav-item[data-page="settings"]');
});

after(async () => {
  try {
    if (c) await c.close();
  } finally {
    if (pulse) await pulse.stop();
    if (pulseDir) rmSync(pulseDir, { recursive: true, force: true });
  }
});

const row = (id) => `#audio-body .audio-device[data-id="${id}"]`;
const volumeText = (id) => c.page.textContent(row(id) + " .audio-volume");

test("opening Settings lists the sound server's devices without 刷新", { skip }, async () => {
  await waitInPage(c.page, () => document.querySelectorAll("#audio-body .audio-device").length === 3);
  assert.equal(c.wire.callsOf("audio_status").length, 1);
  const ids = (kind) => c.page.$$eval(`[data-audio-kind="${kind}"] .audio-device`, (rs) => rs.map((r) => r.dataset.id));
  assert.deepEqual(await ids("output"), ["out_a", "out_b"]);
  assert.deepEqual(await ids("input"), ["in_a"]);
  assert.equal(await c.page.textContent(row("out_a") + " .tag"), "虚拟");
  // The server's description is the name; without a port description the line starts with the id.
  assert.equal(await c.page.textContent(row("out_a") + " .row-title span"), "CABLE Input");
  assert.equal(await c.page.textContent(row("in_a") + " .row-title"), "Mic");
  assert.match(await c.page.textContent(row("out_a") + " .row-sub"), /^out_a · 在线/);
  const sink = (await pulse.pactl("get-default-sink")).trim();
  assert.equal(await c.page.inputValue('[data-audio-default="output"]'), sink);
  assert.equal(await c.page.textContent("#audio-body .audio-hint"), "在线设备和设置已同步");
  await shot(c.page, "settings-audio-live");
});

test("mute, volume and the default device are carried out on the sound server", { skip }, async () => {
  await c.page.click(row("out_b") + " button");
  await eventually(() => pulse.muted("sink", "out_b"), "out_b muted");
  await waitInPage(c.page, (sel) => document.querySelector(sel + " .audio-volume").textContent === "静音", row("out_b"));
  assert.equal(await c.page.textContent(row("out_b") + " button"), "取消静音");

  // The slider: one request once it rests, the panel redrawn from the answer.
  await c.page.locator(row("in_a") + " input[type=range]").fill("35");
  await eventually(async () => (await pulse.volumes("source", "in_a")).every((v) => v === 35), "in_a at 35%");
  await waitInPage(c.page, (sel) => document.querySelector(sel + " .audio-volume").textContent === "35%", row("in_a"));

  const other = (await pulse.pactl("get-default-sink")).trim() === "out_a" ? "out_b" : "out_a";
  await c.page.selectOption('[data-audio-default="output"]', other);
  await eventually(async () => (await pulse.pactl("get-default-sink")).trim() === other, "the default sink " + other);
  await waitInPage(c.page, (id) => document.querySelector('[data-audio-default="output"]').value === id, other);
  await waitInPage(c.page, () => document.querySelector("#audio-body .audio-hint").textContent === "在线设备和设置已同步");
});

test("a change made with pactl redraws the panel", { skip }, async () => {
  // The watch subscribes on its own thread: nudge until a change shows.
  let shown = false;
  for (let i = 0; i < 40 && !shown; i++) {
    await pulse.pactl("set-sink-volume", "out_a", 20 + i + "%");
    try {
      await waitInPage(c.page, ([sel, t]) => document.querySelector(sel + " .audio-volume").textContent === t, [row("out_a"), 20 + i + "%"], 1000);
      shown = true;
    } catch (e) {
      shown = false;
    }
  }
  assert.ok(shown, "the panel never followed pactl");
  await pulse.pactl("set-sink-mute", "out_a", "1");
  await waitInPage(c.page, (sel) => document.querySelector(sel + " .audio-volume").textContent === "静音", row("out_a"));
});

test("a refresh while the sound server is gone toasts the error and keeps the panel", { skip }, async () => {
  await pulse.stop();
  const since = await toastCount(c.page);
  await c.page.click("#audio-refresh");
  await waitToastText(c.page, "PulseAudio 音频服务读取失败", { error: true, since });
  assert.equal(await c.page.$$eval("#audio-body .audio-device", (r) => r.length), 3);
  await pulse.start();
  await c.page.click("#audio-refresh");
  await eventually(async () => (await volumeText("out_a")) === "100%", "the restarted server's devices");
});
