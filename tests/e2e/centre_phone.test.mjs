// The Home page's phone panel against a paired test phone (testpeer
// serve-phone) through the running program: the status it reports, ringing,
// the media keys, a link opened on the phone and mirroring through the
// scrcpy stand-in; the phone sees every request. A phone that leaves these
// requests unanswered (an older app) marks the panel for an update.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openCentre, waitInPage, eventually, shot } from "./harness.mjs";
import { pairPhone, servePhone } from "./files_support.mjs";
import { toolStandIns } from "./support/tools.mjs";
import { recordToasts, waitToastText, toastCount } from "./support/toasts.mjs";

let c, f, phone, identity, tools;

const phoneSaw = (line) => eventually(() => phone.lines.includes(line), "the phone's line " + JSON.stringify(line));

before(async () => {
  c = await openCentre({
    prepare: (place) => {
      // The scrcpy stand-in first on PATH, behind the recording xdg-open's folder.
      tools = toolStandIns(join(place.root, "tools"));
      place.env.PATH = place.env.PATH.replace(":", ":" + tools.folder + ":");
    },
  });
  f = { place: c.place, context: c.context, url: c.url, phones: [] };
  await recordToasts(c.page);
  identity = await pairPhone(f, "测试手机");
  const root = join(c.place.root, "phone");
  mkdirSync(join(root, "sdcard"), { recursive: true });
  phone = servePhone(f, identity, root);
});

after(async () => {
  for (const p of f ? f.phones : []) p.stop();
  await Promise.all((f ? f.phones : []).map((p) => p.ended));
  if (c) await c.close();
});

test("the panel shows what the phone reports", async () => {
  await waitInPage(c.page, () => !document.getElementById("phone-panel").hidden && document.getElementById("phone-name").textContent === "测试手机", undefined, 60000);
  await waitInPage(c.page, () => document.getElementById("phone-battery-text").textContent === "76% · 充电中");
  assert.equal(await c.page.textContent("#phone-storage"), "存储可用 2.00 GB / 64.00 GB");
  assert.equal(await c.page.textContent("#phone-model"), "Pixel 测试机 · Android 14");
  assert.ok((await c.page.getAttribute("#phone-battery", "class")).includes("charging"));
  assert.equal(await c.page.isHidden("#phone-note"), true);
  assert.equal(await c.page.$$eval("#phone-controls button:disabled", (b) => b.length), 0);
  await phoneSaw("fs status");
  await shot(c.page, "home-phone-live");
});

test("ringing starts and stops on the phone", async () => {
  let since = await toastCount(c.page);
  await c.page.click("#phone-ring");
  await phoneSaw("fs ring start");
  await waitInPage(c.page, () => document.getElementById("phone-ring").textContent === "停止响铃");
  await waitToastText(c.page, "手机正在响铃，找到后可在手机上按音量键或在这里停止", { since });
  await c.page.click("#phone-ring");
  await phoneSaw("fs ring stop");
  await waitInPage(c.page, () => document.getElementById("phone-ring").textContent === "找手机");
});

test("media keys reach the phone; its volume answer and the lock are toasted", async () => {
  const KEYS = [
    ["volumeUp", "手机媒体音量 8/15"],
    ["volumeUp", "手机媒体音量 9/15"],
    ["volumeDown", "手机媒体音量 8/15"],
    ["lock", "已锁定手机"],
  ];
  for (const [action, text] of KEYS) {
    const since = await toastCount(c.page);
    const seen = phone.lines.length;
    await c.page.click(`#phone-controls [data-action="${action}"]`);
    await waitToastText(c.page, text, { since });
    assert.deepEqual(phone.lines.slice(seen), ["fs media " + action]);
  }
  for (const action of ["previous", "playPause", "next"]) {
    await c.page.click(`#phone-controls [data-action="${action}"]`);
    await phoneSaw("fs media " + action);
  }
});

test("a link typed without a scheme opens on the phone with https://", async () => {
  const since = await toastCount(c.page);
  await c.page.click('[data-phone="link"]');
  await waitInPage(c.page, () => !document.getElementById("sheet-link").hidden);
  await c.page.fill("#link-input", " example.org/路径?q=1 ");
  await c.page.click("#link-open");
  await waitInPage(c.page, () => document.getElementById("sheet-link").hidden);
  await phoneSaw("fs open https://example.org/路径?q=1");
  await waitToastText(c.page, "已在手机上打开", { since });
});

test("mirroring starts scrcpy on the phone's address", async () => {
  const since = await toastCount(c.page);
  await c.page.click('[data-phone="mirror"]');
  await waitToastText(c.page, "已在电脑上打开投屏（127.0.0.1）", { since });
  const runs = await eventually(() => tools.runs("scrcpy").length === 1 && tools.runs("scrcpy"), "one scrcpy run");
  assert.equal(runs[0].argv[0], "--tcpip=127.0.0.1:5555");
});

test("a phone app that lacks an op: the toast names what the user tried, not the op", async () => {
  phone.stop();
  await phone.ended;
  await waitInPage(c.page, () => document.getElementById("phone-panel").hidden || document.getElementById("phone-controls").querySelector("button").disabled, undefined, 60000);
  phone = servePhone(f, identity, join(c.place.root, "phone"), ["--refuse", "ring"]);
  await waitInPage(c.page, () => !document.getElementById("phone-panel").hidden && !document.getElementById("phone-controls").querySelector("button").disabled, undefined, 60000);
  const since = await toastCount(c.page);
  await c.page.click("#phone-ring");
  await phoneSaw("fs ring refused");
  await waitToastText(c.page, "手机 App 不支持「响铃」（手机 App 可能需要更新）", { error: true, since });
  assert.ok(!(await c.page.evaluate((s) => window.__toasts.slice(s).map((t) => t.text).join("\n"), since)).includes("ring"));
  assert.equal(await c.page.textContent("#phone-ring"), "找手机");
});

test("a phone that leaves the status unanswered is marked for an update", async () => {
  phone.stop();
  await phone.ended;
  await waitInPage(c.page, () => document.getElementById("phone-panel").hidden || document.getElementById("phone-controls").querySelector("button").disabled, undefined, 60000);
  phone = servePhone(f, identity, join(c.place.root, "phone"), ["--old-app"]);
  await phoneSaw("fs status unanswered");
  // The program gives up after its status timeout and names an update.
  await waitInPage(c.page, () => document.getElementById("phone-note").textContent === "更新手机 App 后可在这里查看电量、控制手机", undefined, 60000);
  assert.equal(await c.page.isVisible("#phone-note"), true);
  assert.equal(await c.page.$$eval("#phone-controls button:not(:disabled)", (b) => b.length), 0);
  assert.equal(await c.page.isHidden("#phone-battery-box"), true);
  await shot(c.page, "home-phone-old-app");
});
