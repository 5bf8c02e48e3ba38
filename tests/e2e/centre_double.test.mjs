// The management centre's edge cases driven through the double's rows and
// events: the add-device tabs and their timers, LAN entries, the clipboard
// history, snippets under a fixed clock, the AI page, the cloud page's
// binding codes and refresh passes, the audio panel and the phone panel.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openCentre, waitInPage, eventually, shot } from "./harness.mjs";
import { installWire } from "./support/wire.js";
import { confirmInPage } from "./support/confirm.mjs";

let c;
const T0 = new Date("2026-03-10T12:00:00+08:00");

before(async () => {
  c = await openCentre({ clock: { time: T0 } });
});

after(async () => {
  if (c) await c.close();
});

async function go(name) {
  await c.page.click(`.nav-item[data-page="${name}"]`);
}

// A sheet a failed test left open would cover the page for the next one.
beforeEach(async () => {
  await c.page.evaluate(() => {
    for (const sheet of document.querySelectorAll(".backdrop:not([hidden])")) sheet.click();
  });
});

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>';

test("the add-device tabs: discovery per tab, set-up cancelled on every switch and on close", async () => {
  c.wire.answer("setup_wifi", { value: { svg: SVG } });
  c.wire.answer("apk_qr", { value: { svg: SVG, apk: "Zelto-0.6.14.apk" } });
  c.wire.answer("hotspot_start", { value: { svg: SVG, ssid: "Zelto-热点" } });
  c.wire.answer("setup_usb", { value: null });
  const from = c.wire.seq();
  await c.page.click("#add-device");
  await shot(c.page, "sheet-add-app");
  const TABS = ["wifi", "usb", "install", "hotspot", "lan", "app"];
  for (const tab of TABS) {
    await c.page.click(`#add-tabs [data-tab="${tab}"]`);
    await waitInPage(c.page, (t) => !document.querySelector(`[data-tab-body="${t}"]`).hidden, tab);
    await shot(c.page, "sheet-add-" + tab);
  }
  await c.page.click("#add-close");
  const since = c.wire.calls.filter((x) => x.seq >= from);
  const discover = since.filter((x) => x.cmd === "lan_discover").map((x) => x.args.enable);
  assert.deepEqual(discover, [false, false, false, false, false, true, false, false]); // open, six tabs, close
  // One setup_cancel per shown tab (seven) and one on close.
  await eventually(() => c.wire.calls.filter((x) => x.seq >= from && x.cmd === "setup_cancel").length === 8, "eight setup_cancel");
  assert.ok(since.some((x) => x.cmd === "hotspot_stop"));
  assert.equal(c.wire.calls.filter((x) => x.seq >= from && x.cmd === "apk_qr").length, 1);
  assert.equal(await c.page.textContent("#apk-name-1"), "Zelto-0.6.14.apk");
  assert.equal(await c.page.textContent("#hotspot-ssid"), "Zelto-热点");
  assert.equal(await c.page.$$eval("#sheet-add svg", (s) => s.length), 0); // QR codes stay images
});

test("the app tab renews its QR every 240 s; the Wi-Fi one every 25 minutes unless a phone is pairing", async () => {
  const from = c.wire.seq();
  await c.page.click("#add-device");
  await c.wire.waitForCall("pairing_qr", () => true, { replied: true, after: from });
  const count = (cmd) => c.wire.callsOf(cmd).length;
  const qr = count("pairing_qr");
  await c.page.clock.runFor(239000);
  assert.equal(count("pairing_qr"), qr);
  await c.page.clock.runFor(1000);
  await eventually(() => count("pairing_qr") === qr + 1, "a renewed pairing QR");

  const shown = c.wire.seq();
  await c.page.click('#add-tabs [data-tab="wifi"]');
  await c.wire.waitForCall("setup_wifi", () => true, { replied: true, after: shown });
  const wifi = count("setup_wifi");
  await c.page.clock.runFor(25 * 60000);
  await eventually(() => count("setup_wifi") === wifi + 1, "a renewed Wi-Fi QR");
  assert.equal(count("pairing_qr"), qr + 1); // the app tab's timer stopped with it
  c.wire.emit("setup", { stage: "progress", text: "正在配对…" });
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "正在配对…");
  await shot(c.page, "sheet-add-progress");
  await c.page.clock.runFor(25 * 60000);
  assert.equal(count("setup_wifi"), wifi + 1);
  c.wire.emit("setup", { stage: "error", text: "配对失败" });
  await waitInPage(c.page, () => document.getElementById("setup-status").className.includes("stage-error"));
  await c.page.clock.runFor(25 * 60000);
  await eventually(() => count("setup_wifi") === wifi + 2, "renewed after the error");
  // "done" closes the sheet after 1,500 ms, by the close button's steps.
  const cancels = count("setup_cancel");
  c.wire.emit("setup", { stage: "done", text: "完成" });
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "完成");
  await c.page.clock.runFor(1500);
  await waitInPage(c.page, () => document.getElementById("sheet-add").hidden);
  await eventually(() => count("setup_cancel") > cancels, "setup_cancel on close");
});

test("a hotspot that comes up after the sheet closed is stopped", async () => {
  c.wire.hold("hotspot_start");
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="hotspot"]');
  await c.wire.waitForCall("hotspot_start", (x) => x.scripted && !x.reply);
  await c.page.click("#add-close");
  const stops = c.wire.callsOf("hotspot_stop").length;
  c.wire.release("hotspot_start", { value: { svg: SVG, ssid: "晚到的热点" } });
  await eventually(() => c.wire.callsOf("hotspot_stop").length === stops + 1, "hotspot_stop after the late answer");
  c.wire.answer("hotspot_start", { error: "无法开启热点" });
  // A failing hotspot keeps its tab and says why in place of the code.
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="hotspot"]');
  await waitInPage(c.page, () => document.querySelector("#qr-hotspot ~ .qr-why")?.textContent === "无法开启热点");
  assert.equal(await c.page.isHidden('[data-tab-body="hotspot"]'), false);
  assert.equal(await c.page.isHidden("#qr-hotspot"), true);
  await c.page.click("#add-close");
});

test("LAN entries: with and without a port, scan results, leaving the tab empties the list", async () => {
  c.wire.answer("lan_pair", (args) => ({ value: { name: "对端 " + args.addr } }));
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="lan"]');
  // Discovery runs while the tab is open: the list is searching.
  assert.equal(await c.page.textContent("#lan-list"), "正在搜索局域网设备…");
  c.wire.emit("lan", { devices: [
    { id: "a", name: "客厅电脑", platform: "windows", addr: "10.0.0.9" },
    { id: "b", name: "", platform: "android", addr: "10.0.0.8:7000", port: 5000 },
    { id: "c", name: "无地址", platform: "linux" },
  ] });
  await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry").length === 3);
  const lines = await c.page.$$eval("#lan-list .lan-entry", (rs) => rs.map((r) => r.querySelector(".row-title").textContent + " | " + r.querySelector(".row-sub").textContent));
  assert.deepEqual(lines, ["客厅电脑 | 电脑 · 10.0.0.9:53317", "b | 手机 · 10.0.0.8:7000", "无地址 | linux"]);
  await shot(c.page, "sheet-add-lan-entries");
  const buttons = await c.page.$$("#lan-list .lan-entry button");
  await buttons[0].click();
  await waitInPage(c.page, () => document.querySelector(".toast") && document.querySelector(".toast").textContent.startsWith("已与"));
  await buttons[1].click();
  await eventually(() => c.wire.callsOf("lan_pair").length === 2, "two pairings");
  assert.deepEqual(c.wire.callsOf("lan_pair").map((x) => x.args), [{ addr: "10.0.0.9:53317" }, { addr: "10.0.0.8:7000" }]);
  await buttons[2].click();
  assert.equal(await c.page.textContent(".toast"), "这个设备没有可用地址，请手动扫描一次");
  assert.equal(c.wire.callsOf("lan_pair").length, 2);
  c.wire.emit("lanScan", { hosts: [] });
  await waitInPage(c.page, () => document.querySelector(".toast").textContent === "本网段没有发现设备");
  c.wire.emit("lanScan", { hosts: ["10.0.0.20"] });
  await waitInPage(c.page, () => document.querySelector("#lan-list .row-title").textContent === "未知设备");
  await c.page.click('#add-tabs [data-tab="app"]');
  assert.equal(await c.page.textContent("#lan-list"), "打开此面板时才会搜索…");
  // Outside the LAN tab a lan event is not shown.
  c.wire.emit("lan", { devices: [{ name: "迟到", addr: "10.0.0.30" }] });
  await c.page.waitForTimeout(200);
  assert.equal(await c.page.textContent("#lan-list"), "打开此面板时才会搜索…");
  await c.page.click("#add-close");
});

function history(n, now) {
  return Array.from({ length: n }, (_, i) => ({
    id: 100 + i, kind: i === 1 ? "image" : "text", text: i === 1 ? "" : "第 " + i + " 条 https://example.com/" + i,
    from: i % 2 ? "phone" : "pc", at: now - i * 61000, hash: "h" + i, ...(i === 1 ? { thumb: "data:image/png;base64,iVBORw0KGgo=" } : {}),
  }));
}

test("seven history items: five shown, all on request; an unchanged clipHistory keeps the elements", async () => {
  c.wire.answer("clip_history", { value: history(7, await c.page.evaluate(() => Date.now())) });
  c.wire.emit("clipHistory", {});
  await go("clipboard");
  await waitInPage(c.page, () => document.querySelectorAll("#history-list .history-item").length === 5);
  assert.equal(await c.page.textContent("#badge-clipboard"), "7");
  assert.equal(await c.page.textContent("#history-more"), "显示全部 7 条");
  const firstTwo = await c.page.$$eval("#history-list .history-item", (rs) => rs.slice(0, 2).map((r) => r.querySelector(".row-title").textContent + " | " + r.querySelector(".row-sub").textContent));
  assert.deepEqual(firstTwo, ["第 0 条 https://example.com/0 | 电脑 · 刚刚", "图片 | 手机 · 1 分钟前"]);
  await c.page.click("#history-more");
  assert.equal(await c.page.$$eval("#history-list .history-item", (r) => r.length), 7);
  assert.equal(await c.page.textContent("#history-more"), "收起");
  await shot(c.page, "clipboard-history");
  await c.page.evaluate(() => (document.querySelector("#history-list .history-item").dataset.mark = "same"));
  const reads = c.wire.callsOf("clip_history").length;
  c.wire.emit("clipHistory", {});
  await eventually(() => c.wire.callsOf("clip_history").filter((x) => x.reply).length > reads, "a history read");
  await c.page.waitForTimeout(100);
  assert.equal(await c.page.getAttribute("#history-list .history-item", "data-mark"), "same");
  // A click re-copies by id and reads again; 清空 clears.
  c.wire.answer("clip_recopy_id", { value: null });
  await c.page.click('#history-list .history-item[data-id="102"]');
  await eventually(() => c.wire.callsOf("clip_recopy_id").length === 1, "re-copy");
  assert.deepEqual(c.wire.callsOf("clip_recopy_id")[0].args, { id: 102 });
  await waitInPage(c.page, () => document.querySelector(".toast").textContent === "已复制到电脑和手机");
  // The link sheet's prefill is the newest web address of the history.
  c.wire.answer("clip_history", { value: [] });
  await c.page.click("#history-clear");
  await eventually(() => c.wire.callsOf("clip_history_clear").length === 1, "clear");
  await waitInPage(c.page, () => document.getElementById("history-card").hidden);
  assert.equal(await c.page.isHidden("#badge-clipboard"), true);
});

// The window system hides and shows the centre's window; headless Chromium
// never hides a page, so the change is made here as WebKitGTK reports it.
async function setShown(shown) {
  await c.page.evaluate((visible) => {
    const state = visible ? "visible" : "hidden";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
    document.dispatchEvent(new Event("visibilitychange"));
  }, shown);
}

test("ages in the history and on the snippets go on while the page is shown, and catch up when it is shown again", async () => {
  const now = await c.page.evaluate(() => Date.now());
  const MINUTE = 60000, HOUR = 60 * MINUTE;
  const item = (id, at) => ({ id, kind: "text", text: "第 " + id + " 条", from: "pc", at, hash: "a" + id });
  c.wire.answer("clip_history", { value: [item(4, now), item(3, now - 61000), item(2, now - 59 * MINUTE), item(1, now - 23 * HOUR - 30 * MINUTE)] });
  const snippet = { id: "s1", title: "邮箱", text: "me@example.com", pinned: false, created_at: now - 30000, updated_at: now - 30000, version: 1, deleted: false, deleted_at: null };
  c.wire.answer("snippet_list", { value: [snippet] });
  c.wire.emit("clipHistory", {});
  c.wire.emit("snippetsChanged", {});
  await go("clipboard");
  const ages = () => c.page.evaluate(() => ({
    history: [...document.querySelectorAll("#history-list .history-item .row-sub")].map((n) => n.textContent),
    snippet: document.querySelector("#snippet-list .snippet-age")?.textContent,
  }));
  await waitInPage(c.page, () => document.querySelector("#snippet-list .snippet-age")?.textContent === "刚刚" && document.querySelectorAll("#history-list .history-item").length === 4);
  assert.deepEqual(await ages(), { history: ["电脑 · 刚刚", "电脑 · 1 分钟前", "电脑 · 59 分钟前", "电脑 · 23 小时前"], snippet: "刚刚" });

  // Half a minute on the snippet's first minute is up; the history's newest is not.
  await c.page.clock.runFor(30000);
  assert.deepEqual(await ages(), { history: ["电脑 · 刚刚", "电脑 · 1 分钟前", "电脑 · 59 分钟前", "电脑 · 23 小时前"], snippet: "1 分钟前" });
  await c.page.clock.runFor(30000);
  assert.deepEqual(await ages(), { history: ["电脑 · 1 分钟前", "电脑 · 2 分钟前", "电脑 · 1 小时前", "电脑 · 23 小时前"], snippet: "1 分钟前" });

  // Hidden, nothing changes; shown again, every age is brought up to date at once.
  const reads = c.wire.callsOf("clip_history").length;
  await setShown(false);
  await c.page.clock.runFor(HOUR);
  assert.deepEqual(await ages(), { history: ["电脑 · 1 分钟前", "电脑 · 2 分钟前", "电脑 · 1 小时前", "电脑 · 23 小时前"], snippet: "1 分钟前" });
  await setShown(true);
  assert.deepEqual(await ages(), { history: ["电脑 · 1 小时前", "电脑 · 1 小时前", "电脑 · 2 小时前", "电脑 · 2026/3/9"], snippet: "1 小时前" });
  assert.equal(c.wire.callsOf("clip_history").length, reads, "the ages came from the page, not a new read");
  c.wire.passThrough("clip_history");
  c.wire.passThrough("snippet_list");
  c.wire.emit("clipHistory", {});
  c.wire.emit("snippetsChanged", {});
});

// A browser takes a timer's delay as a signed 32-bit number: a time more than
// 24.8 days ahead of the clock (a clock that was wrong, then put right) must
// not give the page a timer that fires at once and is set again for ever.
test("ages ahead of the clock: no timer firing at once, and one just ahead changes a minute past it", async () => {
  const now = await c.page.evaluate(() => Date.now());
  const SECOND = 1000, DAY = 24 * 3600 * SECOND;
  const item = (id, at) => ({ id, kind: "text", text: "第 " + id + " 条", from: "pc", at, hash: "a" + id });
  c.wire.answer("snippet_list", { value: [] });
  // Every timer the ages set, with its delay.
  await c.page.evaluate(() => {
    window.__ageTimers = [];
    window.__realSetTimeout = window.setTimeout;
    window.setTimeout = function (fn, delay, ...rest) {
      if (typeof fn === "function" && fn.name === "bringUpToDate") window.__ageTimers.push(delay);
      return window.__realSetTimeout.call(this, fn, delay, ...rest);
    };
  });
  const texts = () => c.page.$$eval("#history-list .history-item .row-sub", (ns) => ns.map((n) => n.textContent));
  const shown = (ids) => waitInPage(c.page, (want) => [...document.querySelectorAll("#history-list .history-item")].map((n) => n.dataset.id).join() === want, ids);
  const armed = () => c.page.evaluate(() => window.__ageTimers);
  const checkDelays = (delays) => {
    for (const delay of delays) assert.ok(delay >= SECOND && delay <= 2 ** 31 - 1, "a delay of " + delay + " ms");
  };

  // A month ahead alone: one timer, set once, within what a timer can wait.
  c.wire.answer("clip_history", { value: [item(6, now + 30 * DAY)] });
  c.wire.emit("clipHistory", {});
  c.wire.emit("snippetsChanged", {});
  await go("clipboard");
  await shown("6");
  await c.page.clock.runFor(10 * SECOND);
  let delays = await armed();
  assert.ok(delays.length >= 1 && delays.length <= 2, "the ages' timer was set " + delays.length + " times: " + delays.slice(0, 5).join(", "));
  checkDelays(delays);
  assert.deepEqual(await texts(), ["电脑 · 刚刚"]);

  // Beside one just ahead: that one reads "刚刚" until a minute past its time.
  c.wire.answer("clip_history", { value: [item(6, now + 30 * DAY), item(5, now + 15 * SECOND)] });
  c.wire.emit("clipHistory", {});
  await shown("6,5");
  assert.deepEqual(await texts(), ["电脑 · 刚刚", "电脑 · 刚刚"]);
  await c.page.clock.runFor(64 * SECOND);
  assert.deepEqual(await texts(), ["电脑 · 刚刚", "电脑 · 刚刚"]);
  await c.page.clock.runFor(2 * SECOND);
  assert.deepEqual(await texts(), ["电脑 · 刚刚", "电脑 · 1 分钟前"]);
  delays = await armed();
  assert.ok(delays.length <= 6, "the ages' timer was set " + delays.length + " times");
  checkDelays(delays);
  await c.page.evaluate(() => {
    window.setTimeout = window.__realSetTimeout;
  });
  c.wire.passThrough("clip_history");
  c.wire.passThrough("snippet_list");
  c.wire.emit("clipHistory", {});
  c.wire.emit("snippetsChanged", {});
});

test("a snippet copies its text with the date filled in under a fixed clock", async () => {
  await go("clipboard");
  await c.page.click("#snippet-new");
  assert.equal(await c.page.textContent("#snippet-title"), "新建常用片段");
  await c.page.fill("#snippet-name", "日报");
  await c.page.fill("#snippet-text", "日期 {{ DATE }} · {{Weekday}} · {{other}}");
  await shot(c.page, "sheet-snippet");
  await c.page.click("#snippet-save");
  await waitInPage(c.page, () => document.getElementById("sheet-snippet").hidden);
  await waitInPage(c.page, () => !!document.querySelector("#snippet-list .snippet"));
  assert.equal(await c.page.textContent("#snippet-list .snippet-preview"), "日期 {{ DATE }} · {{Weekday}} · {{other}}");
  await c.page.click("#snippet-list .snippet");
  const call = await c.wire.waitForCall("snippet_activate");
  assert.equal(call.args.text, "日期 2026-03-10 · 星期二 · {{other}}");
  // A failing save stays open with the error in the hint line.
  c.wire.answer("snippet_save", { error: "名称不能为空" });
  await c.page.click('#snippet-list .snippet .link');
  assert.equal(await c.page.textContent("#snippet-title"), "编辑常用片段");
  assert.equal(await c.page.isVisible("#snippet-delete"), true);
  await c.page.click("#snippet-save");
  await waitInPage(c.page, () => document.getElementById("snippet-hint").textContent === "名称不能为空");
  assert.equal(await c.page.isHidden("#sheet-snippet"), false);
  c.wire.passThrough("snippet_save");
  await c.page.click("#snippet-delete");
  await confirmInPage(c.page);
  await waitInPage(c.page, () => document.querySelector("#snippet-list .empty") !== null);
});

test("the AI page: provider table, save, run checks and the result line", async () => {
  await go("ai");
  const PROVIDERS = [
    ["openai", "https://…/v1", "模型名", "必填"],
    ["deepseek", "https://…/v1", "deepseek-chat", "默认 deepseek-chat"],
    ["ollama", "http://127.0.0.1:11434/v1", "qwen2.5:7b", "默认 qwen2.5:7b"],
  ];
  for (const [name, base, model, hint] of PROVIDERS) {
    await c.page.fill("#ai-model", "残留");
    await c.page.selectOption("#ai-provider", name);
    const got = await c.page.evaluate(() => ({
      base: document.getElementById("ai-base").placeholder, model: document.getElementById("ai-model").placeholder,
      hint: document.getElementById("ai-model-hint").textContent, value: document.getElementById("ai-model").value,
    }));
    assert.deepEqual(got, { base, model, hint, value: "" }, name);
  }
  assert.equal(await c.page.textContent("#ai-base-hint"), "本机 Ollama 默认使用 127.0.0.1:11434");
  await c.page.click("#ai-save");
  const save = await c.wire.waitForCall("ai_save", () => true, { replied: true });
  assert.deepEqual(save.args, { provider: "ollama", baseUrl: "", model: "", apiKey: null });
  await waitInPage(c.page, () => document.getElementById("ai-status").textContent === "Ollama 已就绪");
  assert.equal(await c.page.isVisible("#ai-ready"), true);
  assert.equal(await c.page.textContent("#ai-key-hint"), "Ollama 可以留空");

  await c.page.fill("#ai-input", "   ");
  await c.page.click('[data-ai="summary"]');
  assert.equal(await c.page.textContent(".toast.error"), "请先输入或粘贴文本");
  assert.equal(c.wire.callsOf("ai_run").length, 0);

  c.wire.hold("ai_run");
  await c.page.fill("#ai-input", "  你好  ");
  await c.page.selectOption("#ai-language", "日文");
  await c.page.click('[data-ai="translate"]');
  const run = await c.wire.waitForCall("ai_run");
  assert.deepEqual(run.args, { action: "translate", input: "你好", instruction: null, language: "日文" });
  assert.equal(await c.page.textContent("#ai-result-text"), "正在请求 AI…");
  assert.equal(await c.page.isDisabled('[data-ai="ask"]'), true);
  c.wire.release("ai_run", { value: { text: "こんにちは", provider: "ollama", model: "qwen2.5:7b" } });
  await waitInPage(c.page, () => document.getElementById("ai-result-text").textContent === "こんにちは");
  assert.equal(await c.page.textContent("#ai-result-line"), "Ollama · qwen2.5:7b · 已复制到剪贴板");
  assert.equal(await c.page.textContent(".toast"), "AI 结果已复制");
  await shot(c.page, "ai-result");
  c.wire.answer("ai_run", { error: "连接被拒绝" });
  await c.page.fill("#ai-instruction", " 简短些 ");
  await c.page.click('[data-ai="rewrite"]');
  await waitInPage(c.page, () => document.getElementById("ai-result-line").textContent === "请求失败");
  assert.equal(await c.page.textContent("#ai-result-text"), "连接被拒绝");
  assert.deepEqual(c.wire.callsOf("ai_run").at(-1).args, { action: "rewrite", input: "你好", instruction: "简短些", language: null });
});

const BOUND = {
  api: "https://relay.invalid", bound: true, channel: "cloud", connected: true, device: "dev12345…abcd", enabled: true,
  lastError: null, lastSync: T0.getTime(), mail: false, notifications: true, retention: 30, statusUrl: "https://relay.invalid/status",
};

test("the cloud page: binding codes checked on the page, three refresh requests give one more pass", async () => {
  await go("cloud");
  await waitInPage(c.page, () => !document.getElementById("cloud-body").hidden);
  const status = c.wire.callsOf("cloud_status").find((x) => x.reply && x.reply.value).reply.value;
  assert.equal(status.bound, false);
  assert.equal(await c.page.textContent("#cloud-device"), "在中继服务的状态页查看 6 位绑定码：" + status.statusUrl);
  assert.equal(await c.page.textContent("#cloud-last"), "尚未收到云端消息");
  await shot(c.page, "cloud-unbound");
  c.wire.answer("cloud_enroll", { value: { device: "dev12345…abcd", name: "测试电脑" } });
  await c.page.click("#cloud-bind");
  for (const code of ["12345", "12a456"]) {
    await c.page.fill("#cloud-code", code);
    await c.page.click("#cloud-code-ok");
    assert.equal(await c.page.textContent(".toast.error"), "请输入 6 位数字");
  }
  assert.equal(c.wire.callsOf("cloud_enroll").length, 0);
  c.wire.answer("cloud_status", { value: BOUND });
  c.wire.answer("cloud_server_settings", { value: { ai_key_set: true } });
  await c.page.fill("#cloud-code", " 123456 ");
  await c.page.click("#cloud-code-ok");
  const enroll = await c.wire.waitForCall("cloud_enroll");
  assert.deepEqual(enroll.args, { code: "123456", name: null });
  await waitInPage(c.page, () => document.getElementById("cloud-device").textContent === "已绑定 dev12345…abcd · 云端在线");
  assert.equal(await c.page.textContent(".toast"), "绑定成功：dev12345…abcd");
  assert.equal(await c.page.textContent("#cloud-last"), "03-10 12:00 · 云端");
  assert.equal(await c.page.textContent("#cloud-ai-hint"), "Key 已配置，当前使用 AI 摘要");
  assert.equal(await c.page.getAttribute('#cloud-retention [data-days="30"]', "aria-pressed"), "true");
  await shot(c.page, "cloud-bound");

  // Three refresh requests during a held pass: exactly one more pass.
  c.wire.hold("cloud_status");
  const before = c.wire.callsOf("cloud_status").length;
  c.wire.emit("cloud", { connected: true });
  await eventually(() => c.wire.heldCount("cloud_status") === 1, "a held pass");
  for (let i = 0; i < 3; i++) c.wire.emit("cloud", { push: true });
  c.wire.emit("cloud", { other: 1 }); // neither connected nor push: no refresh
  await c.page.waitForTimeout(200);
  assert.equal(c.wire.callsOf("cloud_status").length, before + 1);
  c.wire.release("cloud_status", { value: BOUND });
  await eventually(() => c.wire.heldCount("cloud_status") === 1, "the one more pass");
  c.wire.release("cloud_status", { value: { ...BOUND, connected: false, lastError: "连接超时" } });
  await waitInPage(c.page, () => document.getElementById("cloud-device").textContent === "已绑定 dev12345…abcd · 连接超时");
  await c.page.waitForTimeout(200);
  assert.equal(c.wire.callsOf("cloud_status").length, before + 2);
  c.wire.answer("cloud_status", { value: BOUND });

  // Retention and history.
  c.wire.answer("cloud_update_prefs", (args) => ({ value: { ...BOUND, retention: args.retention ?? BOUND.retention } }));
  await c.page.click('#cloud-retention [data-days="0"]');
  await waitInPage(c.page, () => document.querySelector('#cloud-retention [data-days="0"]').classList.contains("on"));
  assert.deepEqual(c.wire.callsOf("cloud_update_prefs").at(-1).args, { notifications: null, retention: 0, mail: null, deepseekKey: null });
  c.wire.answer("cloud_history", { value: { retention_days: 0, total: 2, items: [
    { app: "微信", code: "123456", summary: "<b>验证码</b>", kind: "sms", category: "验证码", ts: T0.getTime() },
    { summary: "新邮件", kind: "mail", ts: T0.getTime() - 3600000 },
  ] } });
  await c.page.click("#cloud-history-open");
  await waitInPage(c.page, () => !document.getElementById("cloud-history").hidden);
  assert.equal(await c.page.textContent("#cloud-history-line"), "服务器保留 永久 · 2 条");
  const items = await c.page.$$eval("#cloud-history .cloud-item", (rs) => rs.map((r) => r.querySelector(".row-title").textContent + " | " + r.querySelector(".row-sub").textContent));
  assert.deepEqual(items, ["微信验证码 123456 | <b>验证码</b> · 验证码 · 03-10 12:00", "邮件 | 新邮件 · 邮件 · 03-10 11:00"]);
  assert.equal(await c.page.$$eval("#cloud-history b", (b) => b.length), 0);
  await shot(c.page, "cloud-history");
  c.wire.emit("cloud-clip", {});
  await waitInPage(c.page, () => document.querySelector(".toast").textContent === "验证码已复制到剪贴板");
});

function audioSnap(revision, volume = 40) {
  return {
    supported: true, revision, updatedAtMs: 1,
    capabilities: { enumerateOutput: true, enumerateInput: true, setDefault: true, setVolume: true, setMute: true, realtimeStream: false, virtualDevices: false },
    devices: [
      { id: "out-1", name: "扬声器", description: "Realtek", kind: "output", state: "active", defaultRoles: ["console", "multimedia"],
        volumePercent: volume, muted: false, volumeSupported: true, muteSupported: true, channels: 2, isVirtual: false },
      { id: "out-2", name: "CABLE Input", description: "VB-Audio", kind: "output", state: "active", defaultRoles: [],
        volumePercent: 100, muted: true, volumeSupported: true, muteSupported: true, channels: 2, isVirtual: true },
      { id: "in-1", name: "麦克风", description: "", kind: "input", state: "unplugged", defaultRoles: [],
        volumePercent: 0, muted: false, volumeSupported: false, muteSupported: false, channels: 0, isVirtual: false },
    ],
  };
}

// A failure that ends a wait (a silent server, a PC that never answers) is
// an error toast, and it stays its 5 s of page time: long enough to read.
test("failures that end a wait stay 5 s as error toasts: cloud binding, LAN pairing and scan", async () => {
  const stays = async (text) => {
    await waitInPage(c.page, (t) => document.querySelector(".toast.error")?.textContent === t, text);
    await c.page.clock.runFor(4900);
    assert.equal(await c.page.textContent(".toast.error"), text);
    await c.page.clock.runFor(200);
    await waitInPage(c.page, (t) => !Array.from(document.querySelectorAll(".toast")).some((n) => n.textContent === t), text);
  };

  await go("cloud");
  await waitInPage(c.page, () => !document.getElementById("cloud-body").hidden);
  c.wire.hold("cloud_enroll");
  if (await c.page.isHidden("#cloud-code-row")) await c.page.click("#cloud-bind");
  await c.page.fill("#cloud-code", "654321");
  const from = c.wire.seq();
  await c.page.click("#cloud-code-ok");
  await c.wire.waitForCall("cloud_enroll", (x) => x.scripted, { after: from });
  await c.page.clock.runFor(10000);
  c.wire.release("cloud_enroll", { error: "绑定失败：无法解析服务器地址" });
  await stays("绑定失败：无法解析服务器地址");
  c.wire.passThrough("cloud_enroll");

  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="lan"]');
  c.wire.emit("lan", { devices: [{ id: "a", name: "客厅电脑", platform: "windows", addr: "10.0.0.9" }] });
  await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry").length === 1);
  c.wire.hold("lan_pair");
  await c.page.click("#lan-list .lan-entry button");
  await c.wire.waitForCall("lan_pair", (x) => x.scripted, { after: from });
  await c.page.clock.runFor(10000);
  c.wire.release("lan_pair", { error: "配对失败：对方没有回应" });
  await stays("配对失败：对方没有回应");
  c.wire.passThrough("lan_pair");

  c.wire.answer("lan_scan", { error: "无法开始扫描" });
  await c.page.click("#lan-scan");
  await stays("无法开始扫描");
  c.wire.passThrough("lan_scan");
  await c.page.click("#add-close");
});

test("the audio panel: revision rule from events and answers, one setVolume after a drag, error texts", async () => {
  c.wire.answer("audio_status", { value: audioSnap(5) });
  // Opening its page reads the devices; 刷新 is not needed.
  await go("settings");
  await waitInPage(c.page, () => document.querySelectorAll("#audio-body .audio-device").length === 2);
  assert.equal(c.wire.callsOf("audio_status").length, 1);
  const lines = await c.page.$$eval("#audio-body .audio-device", (rs) => rs.map((r) => r.querySelector(".row-title").textContent + " | " + r.querySelector(".row-sub").textContent + " | " + r.querySelector(".audio-volume").textContent));
  assert.deepEqual(lines, ["扬声器 | Realtek · 在线 · 默认 / 媒体默认 | 40%", "CABLE Input虚拟 | VB-Audio · 在线 | 静音"]);
  assert.equal(await c.page.textContent('[data-audio-kind="input"]'), "没有在线的输入设备");
  assert.equal(await c.page.inputValue('[data-audio-default="output"]'), "out-1");
  assert.equal(await c.page.inputValue('[data-audio-default="input"]'), "");
  await shot(c.page, "settings-audio");

  // A lower revision is ignored from an event and from an answer.
  c.wire.emit("audioState", audioSnap(4, 10));
  await c.page.waitForTimeout(150);
  assert.equal(await c.page.inputValue('.audio-device[data-id="out-1"] input[type=range]'), "40");
  c.wire.answer("audio_set", { value: audioSnap(3, 11) });
  await c.page.click('.audio-device[data-id="out-2"] button');
  await eventually(() => c.wire.callsOf("audio_set").length === 1, "setMute");
  assert.deepEqual(c.wire.callsOf("audio_set")[0].args, { request: { op: "setMute", deviceId: "out-2", muted: false } });
  await c.page.waitForTimeout(150);
  assert.equal(await c.page.inputValue('.audio-device[data-id="out-1"] input[type=range]'), "40");

  // A drag: no redraw while held, one setVolume 150 ms after the last move.
  const slider = await c.page.$('.audio-device[data-id="out-1"] input[type=range]');
  const box = await slider.boundingBox();
  await c.page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2);
  await c.page.mouse.down();
  await c.page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 4 });
  c.wire.emit("audioState", audioSnap(9, 5));
  await c.page.waitForTimeout(150);
  const held = await c.page.inputValue('.audio-device[data-id="out-1"] input[type=range]');
  assert.notEqual(held, "5");
  await c.page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2, { steps: 2 });
  const value = Number(await c.page.inputValue('.audio-device[data-id="out-1"] input[type=range]'));
  c.wire.answer("audio_set", (args) => ({ value: audioSnap(20, args.request.volumePercent) }));
  await c.page.clock.runFor(149);
  assert.equal(c.wire.callsOf("audio_set").length, 1);
  await c.page.clock.runFor(1);
  await eventually(() => c.wire.callsOf("audio_set").length === 2, "one setVolume");
  assert.deepEqual(c.wire.callsOf("audio_set")[1].args, { request: { op: "setVolume", deviceId: "out-1", volumePercent: value } });
  await c.page.mouse.up();
  await waitInPage(c.page, (v) => document.querySelector('.audio-device[data-id="out-1"] .audio-volume').textContent === v + "%", value);
  assert.equal(c.wire.callsOf("audio_set").length, 2);

  // Errors: a refused request toasts its text; an unsupported platform shows in the panel.
  c.wire.answer("audio_set", { error: "set failed: AUDIO_SET_MUTE_FAILED" });
  await c.page.click('.audio-device[data-id="out-1"] button');
  await waitInPage(c.page, () => document.querySelector(".toast.error") && document.querySelector(".toast.error").textContent === "切换静音失败");
});

test("the audio panel's first read, on opening its page, shows its error", async () => {
  const second = await c.context.newPage();
  const wire = await installWire(second);
  // The sound server is there on Linux: the unsupported answer comes from the double.
  wire.answer("audio_status", { error: "AUDIO_UNSUPPORTED_PLATFORM" });
  await second.goto(c.url);
  await waitInPage(second, () => document.documentElement.dataset.started === "1");
  // The stored page is Settings already; its card reads the devices at once.
  await second.click('.nav-item[data-page="settings"]');
  await waitInPage(second, () => document.querySelector("#audio-body .empty").textContent === "当前系统不支持音频设备控制");
  // Read without being asked: the card says it, no toast.
  assert.equal(await second.$(".toast.error"), null);
  assert.deepEqual(wire.callsOf("audio_status").map((x) => x.scripted), [true]);
  // 刷新 asks again and toasts what fails.
  await second.click("#audio-refresh");
  await waitInPage(second, () => document.querySelector(".toast.error")?.textContent === "当前系统不支持音频设备控制");
  assert.deepEqual(wire.callsOf("audio_status").map((x) => x.scripted), [true, true]);
  await second.close();
});

test("two online phones: a click on the second row moves the phone panel", async () => {
  const state = await c.page.evaluate(() => window.zelto.invoke("get_state"));
  const phones = [
    { id: "p1", name: "甲手机", model: "甲", alias: null, platform: "android", app: null, connected: true, addr: "10.0.0.1", keyMismatch: false },
    { id: "p2", name: "乙手机", model: "乙", alias: null, platform: "android", app: null, connected: true, addr: "10.0.0.2", keyMismatch: false },
  ];
  c.wire.answer("phone_fs", (args) => args.op === "status"
    ? { value: args.peer === "p1" ? { battery: 80, charging: true, storageFree: 1073741824, storageTotal: 4294967296, model: "甲 Pro", android: "14" }
      : { battery: 12, model: "乙 Mini", android: "13" } }
    : { value: null });
  c.wire.answer("get_state", { value: { ...state, peers: phones } });
  c.wire.emit("state", { ...state, peers: phones });
  await go("home");
  await waitInPage(c.page, () => document.getElementById("phone-name").textContent === "甲手机");
  await waitInPage(c.page, () => document.getElementById("phone-battery-text").textContent === "80% · 充电中");
  assert.equal(await c.page.textContent("#phone-storage"), "存储可用 1.00 GB / 4.00 GB");
  assert.equal(await c.page.textContent("#phone-model"), "甲 Pro · Android 14");
  await shot(c.page, "home-phone-panel");
  await go("devices");
  const choosable = await c.page.$$eval("#device-list .row.choosable", (r) => r.length);
  assert.equal(choosable, 2);
  await c.page.click('#device-list .row[data-id="p2"] .device-name');
  await go("home");
  await waitInPage(c.page, () => document.getElementById("phone-name").textContent === "乙手机");
  await waitInPage(c.page, () => document.getElementById("phone-battery-text").textContent === "12%");
  assert.ok((await c.page.getAttribute("#phone-battery", "class")).includes("low"));
  assert.equal(c.wire.callsOf("phone_fs").filter((x) => x.args.op === "status").at(-1).args.peer, "p2");
  // Ringing toggles and the media answer with a volume toasts it.
  c.wire.answer("phone_fs", (args) => ({ value: args.op === "media" ? { volume: 7, max: 15 } : args.op === "status" ? { battery: 12 } : null }));
  await c.page.click("#phone-ring");
  await waitInPage(c.page, () => document.getElementById("phone-ring").textContent === "停止响铃");
  assert.deepEqual(c.wire.callsOf("phone_fs").at(-1).args, { peer: "p2", op: "ring", args: { stop: false } });
  await c.page.click('[data-action="volumeUp"]');
  await waitInPage(c.page, () => document.querySelector(".toast").textContent === "手机媒体音量 7/15");
  await c.page.click("#phone-ring");
  await waitInPage(c.page, () => document.getElementById("phone-ring").textContent === "找手机");
  // The link sheet: prefilled from the history, "https://" added, sent to the panel's phone.
  c.wire.answer("clip_history", { value: [{ id: 1, kind: "text", text: "  https://example.com/a  ", from: "phone", at: 0, hash: "x" }] });
  c.wire.emit("clipHistory", {});
  await waitInPage(c.page, () => document.getElementById("badge-clipboard").textContent === "1");
  await c.page.click('[data-phone="link"]');
  assert.equal(await c.page.inputValue("#link-input"), "https://example.com/a");
  await shot(c.page, "sheet-link");
  await c.page.fill("#link-input", " example.org/b ");
  await c.page.click("#link-open");
  await waitInPage(c.page, () => document.getElementById("sheet-link").hidden);
  assert.deepEqual(c.wire.callsOf("phone_fs").at(-1).args, { peer: "p2", op: "open", args: { url: "https://example.org/b" } });
  assert.equal(await c.page.textContent(".toast"), "已在手机上打开");
  // One phone: rows are not choosable.
  c.wire.emit("state", { ...state, peers: [phones[0]] });
  await go("devices");
  await waitInPage(c.page, () => document.querySelectorAll("#device-list .row.device").length === 1);
  assert.equal(await c.page.$$eval("#device-list .row.choosable", (r) => r.length), 0);
  c.wire.passThrough("get_state");
  c.wire.emit("state", state);
});

test("the mailbox rows: both fields needed, the test's answer or its error in the status line", async () => {
  await go("settings");
  await c.page.evaluate(() => (document.querySelector("details.advanced").open = true));
  await c.page.fill("#mail-user", "12345678@qq.com");
  await c.page.click("#mail-test");
  assert.equal(await c.page.textContent(".toast.error"), "请输入邮箱和授权码");
  assert.equal(c.wire.callsOf("cloud_mail_test").length, 0);
  c.wire.answer("cloud_mail_test", { error: "IMAP 登录失败" });
  await c.page.fill("#mail-pass", "code");
  await c.page.click("#mail-test");
  await waitInPage(c.page, () => document.getElementById("mail-status").textContent === "IMAP 登录失败");
  assert.deepEqual(c.wire.callsOf("cloud_mail_test")[0].args, { user: "12345678@qq.com", pass: "code" });
  c.wire.answer("cloud_mail_test", { value: null });
  await c.page.click("#mail-test");
  await waitInPage(c.page, () => document.getElementById("mail-status").textContent === "已保存，IMAP 连接正常");
  assert.equal(await c.page.inputValue("#mail-pass"), "");
  assert.equal(await c.page.textContent(".toast"), "邮箱已保存");
  await shot(c.page, "settings-advanced");
});
