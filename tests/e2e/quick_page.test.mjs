// The quick panel's page in Chromium through the page host of the headless
// program, over a data folder written here: the list, its texts and ages,
// search, the keyboard, activation (read back from the WebSocket frames the
// page sends), the AI actions against a chat stand-in, the snippet editor and
// the settings dialog. The page's clock stands still at the moment the data
// was written, so every age is exact; its timers run as usual.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { makeDesktopPlace, startProgram, stopProgram, launchBrowser, waitInPage, eventually, shot } from "./harness.mjs";
import { installWire } from "./support/wire.js";

const here = dirname(fileURLToPath(import.meta.url));
const PNG_1x1 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
const MARKUP = "<b>markup</b> & <i>more</i>";
const NOW = Date.now();
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
// The activation hold of the page, and a margin past it.
const PAST_HOLD_MS = 1400;

let place, program, browser, page, wire, chat;
const problems = [];

function writeData(dataDir) {
  const history = join(dataDir, "clip-history");
  mkdirSync(history, { recursive: true, mode: 0o700 });
  writeFileSync(join(history, "image-2.png"), Buffer.from(PNG_1x1, "base64"), { mode: 0o600 });
  const items = [
    { id: 5, kind: "text", text: MARKUP, from: "phone", at: NOW - 10 * SECOND, hash: "h5" },
    { id: 4, kind: "text", text: "five  minutes\nold", from: "pc", at: NOW - 5 * MINUTE, hash: "h4" },
    { id: 3, kind: "text", text: "two hours old", from: "pc", at: NOW - 2 * HOUR, hash: "h3" },
    { id: 2, kind: "image", text: "", from: "phone", at: NOW - 2 * HOUR - 5 * MINUTE, thumb: "data:image/png;base64," + PNG_1x1, hash: "h2" },
  ];
  writeFileSync(join(history, "history.json"), JSON.stringify({ schema: 1, items }, null, 2), { mode: 0o600 });
  const snippets = join(dataDir, "snippets");
  mkdirSync(snippets, { recursive: true, mode: 0o700 });
  const snippet = (id, title, text, pinned, updated) => ({
    id, title, text, pinned, created_at: updated, updated_at: updated, version: 1, deleted: false, deleted_at: null,
  });
  const list = [snippet("aa01", "工作邮箱", "me@example.com", true, NOW - 20 * SECOND), snippet("bb02", "今天", "Date {{date}}", false, NOW - 3 * MINUTE)];
  writeFileSync(join(snippets, "snippets.json"), JSON.stringify({ schema: 1, items: list }, null, 2), { mode: 0o600 });
}

// The chat stand-in prints its port on its first line.
function startChat(record) {
  const child = spawn("python3", [resolve(here, "../support/chat_standin.py"), "--record", record], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolvePort, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the chat stand-in did not start")), 30000);
    child.stdout.on("data", (chunk) => {
      out += chunk.toString();
      const m = /^(\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePort({ child, port: Number(m[1]), record });
      }
    });
    child.on("exit", (code) => reject(new Error("the chat stand-in ended with " + code)));
  });
}

// Today in the page's time zone, as {{date}} renders it. Shanghai is UTC+8 all
// year; no locale formatting, whose output depends on the ICU data node has.
function pageDate() {
  const d = new Date(NOW + 8 * 3600 * 1000);
  const pad2 = (n) => String(n).padStart(2, "0");
  return d.getUTCFullYear() + "-" + pad2(d.getUTCMonth() + 1) + "-" + pad2(d.getUTCDate());
}

const listTexts = () => page.$$eval("#quickList .quick-item", (items) => items.map((i) => [...i.querySelectorAll(".badge, .label, .preview, .meta")].map((n) => n.textContent)));
const labels = async () => (await listTexts()).map((t) => t[1]);
const statusText = () => page.textContent("#quickStatus");
const selectedIndex = () => page.$$eval("#quickList .quick-item", (items) => items.findIndex((i) => i.classList.contains("selected")));
const activations = () => wire.callsOf("quick_activate").length + wire.callsOf("quick_snippet_activate").length;
const pastHold = () => new Promise((r) => setTimeout(r, PAST_HOLD_MS));
// Every text the status line has shown since the page loaded.
const statusesSeen = () => page.evaluate(() => window.__statuses.slice());
// The texts of the list's empty block, in order.
const emptyBlock = () => page.$$eval("#quickList .quick-empty > *", (nodes) => nodes.map((n) => n.textContent));
// The desktop hides the panel's window between uses and shows it again; the
// page sees its document's visibility change. Headless Chromium never hides a
// page, so the change is made here as the window system makes it.
async function setShown(shown) {
  await page.evaluate((visible) => {
    const state = visible ? "visible" : "hidden";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
    document.dispatchEvent(new Event("visibilitychange"));
  }, shown);
}
async function search(query) {
  await page.fill("#quickSearch", query);
  await waitInPage(page, (q) => document.getElementById("quickSearch").value === q, query);
}

before(async () => {
  place = makeDesktopPlace();
  writeData(place.data);
  chat = await startChat(join(place.root, "chat.jsonl"));
  program = startProgram(place);
  const url = (await program.url).replace(/index\.html$/, "quick.html");
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 430, height: 560 }, locale: "zh-CN", timezoneId: "Asia/Shanghai", colorScheme: "light" });
  await context.clock.setFixedTime(new Date(NOW));
  await context.addInitScript(() => {
    // What the page asks of its window's holdPage and ready (in a browser the
    // bridge's own do nothing): recorded as the bridge defines window.zelto;
    // each ready with what the page looks like at that moment.
    window.__holds = [];
    window.__readies = [];
    const define = Object.defineProperty;
    Object.defineProperty = function (target, key, desc) {
      if (target === window && key === "zelto" && desc && desc.value && desc.value.window) {
        const own = desc.value.window;
        const holdPage = (hold) => {
          window.__holds.push(hold);
          own.holdPage(hold);
        };
        const ready = () => {
          window.__readies.push({
            theme: document.documentElement.dataset.theme,
            surface: getComputedStyle(document.querySelector(".quick-card")).backgroundColor,
            entries: document.querySelectorAll("#quickList .quick-item").length,
          });
          own.ready();
        };
        desc = { ...desc, value: Object.freeze({ ...desc.value, window: Object.freeze({ ...own, holdPage, ready }) }) };
      }
      return define.call(Object, target, key, desc);
    };
    window.__statuses = [];
    document.addEventListener("DOMContentLoaded", () => {
      const line = document.getElementById("quickStatus");
      window.__statuses.push(line.textContent);
      new MutationObserver(() => window.__statuses.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
    });
    document.addEventListener("securitypolicyviolation", (e) => console.error("policy violation: " + e.violatedDirective));
  });
  page = await context.newPage();
  page.on("pageerror", (e) => problems.push("page: " + String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !(m.location().url || "").endsWith("/favicon.ico")) problems.push("console: " + m.text());
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(r.status() + " " + r.url());
  });
  wire = await installWire(page);
  await page.goto(url);
  // The first refresh has answered (the list is drawn), without the stale entry.
  await waitInPage(page, () => {
    const labels = [...document.querySelectorAll("#quickList .label")];
    return labels.length > 0 && !labels.some((l) => l.textContent === "gone already");
  });
});

after(async () => {
  try {
    if (browser) await browser.close();
    if (program) await stopProgram(program);
  } finally {
    if (chat) chat.child.kill("SIGTERM");
    if (place) place.remove();
  }
  assert.deepEqual(problems, []);
});

test("the list: snippets first, then the history newest first, with badges, previews and ages", async () => {
  assert.equal((await statusesSeen())[0], "等待剪贴板历史…");
  assert.equal(await statusText(), "6 条 · 2 个常用 · 文字与图片");
  assert.deepEqual(await listTexts(), [
    ["常用", "工作邮箱", "me@example.com", "置顶 · 刚刚"],
    ["常用", "今天", "Date " + pageDate(), "常用 · 3 分钟前"],
    ["TXT", MARKUP, MARKUP, "手机 · 刚刚"],
    ["TXT", "five  minutes\nold", "five minutes old", "电脑 · 5 分钟前"],
    ["TXT", "two hours old", "two hours old", "电脑 · 2 小时前"],
    ["", "图片", "图片记录", "手机 · 2 小时前"],
  ]);
  const marks = await page.$$eval("#quickList .quick-item", (items) => items.map((i) => i.classList.contains("pinned")));
  assert.deepEqual(marks, [true, false, false, false, false, false]);
  assert.equal(await page.$eval("#quickList .quick-item:nth-child(6) .badge img", (i) => i.src.startsWith("data:image/png;base64,")), true);
  assert.equal(await selectedIndex(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), "quickSearch");
  assert.equal(await page.isVisible("#quickAiTools"), true);
  assert.equal(await page.isVisible("#quickAi"), false);
  await shot(page, "quick-panel");
  await page.emulateMedia({ colorScheme: "dark" });
  await shot(page, "quick-panel-dark");
  await page.emulateMedia({ colorScheme: "light" });
});

test("markup in a history text is shown as text, never as elements", async () => {
  assert.equal(await page.$$eval("#quickList b, #quickList i", (n) => n.length), 0);
  const label = await page.$eval("#quickList .quick-item:nth-child(3) .label", (n) => ({ text: n.textContent, children: n.children.length }));
  assert.deepEqual(label, { text: MARKUP, children: 0 });
});

test("search: by kind and text, case-blind; the status counts what is shown and never repeats the empty block", async () => {
  const cases = [
    ["image", ["图片"], "1 条 · 文字与图片", false],
    ["snippet", ["工作邮箱", "今天"], "2 条 · 2 个常用 · 文字", true],
    // A query hiding the snippets counts none of them.
    ["  MARKUP ", [MARKUP], "1 条 · 文字", true],
    ["five", ["five  minutes\nold"], "1 条 · 文字", true],
    ["{{date}}", ["今天"], "1 条 · 1 个常用 · 文字", true],
    ["nothing like this", [], "", false],
  ];
  for (const [query, want, status, aiBar] of cases) {
    await search(query);
    assert.deepEqual(await labels(), want, query);
    assert.equal(await statusText(), status, query);
    assert.equal(await page.isVisible("#quickAiTools"), aiBar, query);
  }
  // The history has items: the empty block says nothing matched, not that there is no history, and says it once.
  assert.deepEqual(await emptyBlock(), ["没有匹配的剪贴板记录"]);
  assert.equal(await page.evaluate(() => document.body.innerText.split("没有匹配的剪贴板记录").length - 1), 1);
  await search("");
  assert.equal((await labels()).length, 6);
});

test("the empty block: no history invites copying, a search without matches says so", async () => {
  const cases = [
    // [snippets, history, query, block]
    [[], [], "", ["没有可用的剪贴板历史", "在任意应用复制文字或图片后会出现在这里"]],
    [[], [], "five", ["没有可用的剪贴板历史", "在任意应用复制文字或图片后会出现在这里"]],
    [[], null, "nothing like this", ["没有匹配的剪贴板记录"]], // the history alone
    [null, [], "nothing like this", ["没有匹配的剪贴板记录"]], // the snippets alone
  ];
  try {
    for (const [snippets, history, query, block] of cases) {
      const what = JSON.stringify([snippets, history, query]);
      if (snippets) wire.answer("snippet_list", { value: snippets });
      else wire.passThrough("snippet_list");
      if (history) wire.answer("clip_history", { value: history });
      else wire.passThrough("clip_history");
      await search(query);
      const seq = wire.seq();
      wire.emit("clipHistory", null);
      await wire.waitForCall("clip_history", () => true, { after: seq, replied: true });
      await waitInPage(page, (b) => [...document.querySelectorAll("#quickList .quick-empty > *")].map((n) => n.textContent).join("|") === b, block.join("|"));
      assert.deepEqual(await emptyBlock(), block, what);
      if (block.length === 1) await shot(page, "quick-panel-no-match");
    }
  } finally {
    wire.passThrough("snippet_list");
    wire.passThrough("clip_history");
    await search("");
    wire.emit("clipHistory", null);
    await waitInPage(page, () => document.querySelectorAll("#quickList .quick-item").length === 6);
  }
});

test("shown again after being hidden, the panel starts over: no search, the whole list, the first entry", async () => {
  try {
    for (const query of ["five", "nothing like this"]) {
      await search(query);
      await page.keyboard.press("ArrowDown");
      const seq = wire.seq();
      await setShown(false);
      await setShown(true);
      assert.equal(await page.inputValue("#quickSearch"), "", query);
      assert.equal((await labels()).length, 6, query);
      assert.equal(await selectedIndex(), 0, query);
      assert.equal(await statusText(), "6 条 · 2 个常用 · 文字与图片", query);
      assert.equal(await page.evaluate(() => document.activeElement.id), "quickSearch", query);
      // Coming back reads both lists afresh.
      await wire.waitForCall("snippet_list", () => true, { after: seq });
      await wire.waitForCall("clip_history", () => true, { after: seq });
    }
    // A search typed while it stays shown is kept.
    await search("five");
    assert.deepEqual(await labels(), ["five  minutes\nold"]);
  } finally {
    await setShown(true);
    await search("");
  }
});

test("the selection wraps around at both ends and is clamped when the list shrinks", async () => {
  assert.equal(await selectedIndex(), 0);
  await page.keyboard.press("ArrowUp");
  assert.equal(await selectedIndex(), 5);
  await page.keyboard.press("ArrowDown");
  assert.equal(await selectedIndex(), 0);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await selectedIndex(), 2);
  await search("image");
  assert.equal(await selectedIndex(), 0);
  await search("");
});

test("Enter pastes, Shift+Enter only copies, Ctrl+digit picks a visible entry and Ctrl+5 with four does nothing", async () => {
  let seq = wire.seq();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  const pasted = await wire.waitForCall("quick_activate", () => true, { after: seq, replied: true });
  assert.deepEqual(pasted.args, { id: 5, paste: true });

  await pastHold();
  seq = wire.seq();
  await page.keyboard.press("Shift+Enter");
  const copied = await wire.waitForCall("quick_activate", () => true, { after: seq });
  assert.deepEqual(copied.args, { id: 5, paste: false });

  await pastHold();
  await search("m");  // 工作邮箱, the markup, five minutes, the image
  assert.equal((await labels()).length, 4);
  seq = wire.seq();
  const before = activations();
  await page.keyboard.press("Control+5");
  await page.keyboard.press("Control+4");
  const fourth = await wire.waitForCall("quick_activate", () => true, { after: seq });
  assert.deepEqual(fourth.args, { id: 2, paste: true });
  assert.equal(activations(), before + 1, "Ctrl+5 started an activation");

  await pastHold();
  seq = wire.seq();
  await page.keyboard.press("Control+1");
  const first = await wire.waitForCall("quick_snippet_activate", () => true, { after: seq });
  assert.deepEqual(first.args, { id: "aa01", text: "me@example.com", paste: true });
  await search("");

  seq = wire.seq();
  await page.keyboard.press("Escape");
  await wire.waitForCall("quick_hide", () => true, { after: seq });
});

test("two clicks within 1200 ms start one activation; Shift+click copies a snippet rendered", async () => {
  await pastHold();
  const seq = wire.seq();
  // A choice recopies the item, which moves it to the top: rows are found by their text.
  const row = page.locator("#quickList .quick-item", { hasText: "five" });
  await row.evaluate((item) => {
    item.click();
    item.click();
  });
  const clicked = await wire.waitForCall("quick_activate", () => true, { after: seq, replied: true });
  assert.deepEqual(clicked.args, { id: 4, paste: true });
  // A third click, still within the hold, after the first has been answered.
  await row.click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(wire.calls.filter((c) => c.seq >= seq && c.cmd === "quick_activate").length, 1);

  await pastHold();
  const later = wire.seq();
  await page.locator("#quickList .quick-item", { hasText: "今天" }).click({ modifiers: ["Shift"] });
  const snippet = await wire.waitForCall("quick_snippet_activate", () => true, { after: later });
  assert.deepEqual(snippet.args, { id: "bb02", text: "Date " + pageDate(), paste: false });
});

test("an item gone from the history answers 这条历史已经过期 in the status line, and the next choice works", async () => {
  await pastHold();
  const stale = { id: 77, kind: "text", text: "gone already", from: "pc", at: NOW - 30 * SECOND, hash: "h77" };
  wire.answer("clip_history", () => ({ value: [stale] }));
  wire.emit("clipHistory", null);
  await waitInPage(page, () => [...document.querySelectorAll("#quickList .label")].some((l) => l.textContent === "gone already"));
  wire.passThrough("clip_history");
  const seq = wire.seq();
  await page.locator("#quickList .quick-item", { hasText: "gone already" }).click();
  const call = await wire.waitForCall("quick_activate", () => true, { after: seq, replied: true });
  assert.deepEqual(call.args, { id: 77, paste: true });
  assert.deepEqual(call.reply, { error: "这条历史已经过期" });
  await waitInPage(page, () => document.getElementById("quickStatus").textContent === "这条历史已经过期");
  // The error ended the hold at once: the next choice goes through.
  const next = wire.seq();
  await page.click("#quickList .quick-item:nth-child(1)");
  await wire.waitForCall("quick_snippet_activate", () => true, { after: next });
  wire.emit("clipHistory", null);
  await waitInPage(page, () => ![...document.querySelectorAll("#quickList .label")].some((l) => l.textContent === "gone already"));
});

test("keyboard model: a press outside the list asks for the keyboard once, a press on an entry never", async () => {
  // Closing clears the keyboard flag.
  const closing = wire.seq();
  await page.click("#quickClose");
  await wire.waitForCall("quick_hide", () => true, { after: closing });

  // The program has no quick window here: its refusal clears the flag and is shown.
  let seq = wire.seq();
  await page.mouse.click(...(await centre("#quickStatus")));
  const refused = await wire.waitForCall("quick_enable_keyboard", () => true, { after: seq, replied: true });
  assert.deepEqual(refused.reply, { error: "Quick 面板尚未打开" });
  await waitInPage(page, () => document.getElementById("quickStatus").textContent === "Quick 面板尚未打开");

  // Granted: the pressed field gets the focus, and later presses ask no more.
  wire.answer("quick_enable_keyboard", { value: null });
  await page.evaluate(() => document.activeElement.blur());
  seq = wire.seq();
  await page.mouse.click(...(await centre("#quickAiPrompt")));
  await wire.waitForCall("quick_enable_keyboard", () => true, { after: seq });
  await waitInPage(page, () => document.activeElement.id === "quickAiPrompt");
  await page.mouse.click(...(await centre("#quickSearch")));
  await page.mouse.click(...(await centre("#quickStatus")));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(wire.calls.filter((c) => c.seq >= seq && c.cmd === "quick_enable_keyboard").length, 1);

  // An activation clears the flag; a press on an entry does not ask for the keyboard.
  await pastHold();
  seq = wire.seq();
  await page.click("#quickList .quick-item:nth-child(1)");
  await wire.waitForCall("quick_snippet_activate", () => true, { after: seq });
  await page.click("#quickList .quick-item:nth-child(2)");
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(wire.calls.filter((c) => c.seq >= seq && c.cmd === "quick_enable_keyboard").length, 0);
  // The window gaining the focus sets the flag and ends the hold.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.mouse.click(...(await centre("#quickStatus")));
  const again = wire.seq();
  await page.click("#quickList .quick-item:nth-child(1)");
  await wire.waitForCall("quick_snippet_activate", () => true, { after: again });
  assert.equal(wire.calls.filter((c) => c.seq >= seq && c.cmd === "quick_enable_keyboard").length, 0);
  wire.passThrough("quick_enable_keyboard");
});

async function centre(selector) {
  const box = await page.locator(selector).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

test("snippet editor: new, a refused save, saved, edited unrendered, deleted", async () => {
  await page.click("#quickAdd");
  await waitInPage(page, () => !document.getElementById("quickEditor").hidden);
  assert.equal(await page.textContent("#quickEditorHeading"), "新建固定短语");
  assert.equal(await page.inputValue("#quickEditorName"), "");
  assert.equal(await page.inputValue("#quickEditorText"), "");
  assert.equal(await page.isChecked("#quickEditorPinned"), true);
  assert.equal(await page.isVisible("#quickEditorDelete"), false);
  await waitInPage(page, () => document.activeElement.id === "quickEditorName");
  // The list's keys do nothing while the editor is open: Escape keeps it,
  // Enter submits the editor's own form (a blank save, refused).
  const seq = wire.seq();
  await page.keyboard.press("Escape");
  await page.keyboard.press("Enter");
  await wire.waitForCall("snippet_save", () => true, { after: seq, replied: true });
  assert.equal(await page.isVisible("#quickEditor"), true);
  assert.equal(wire.calls.filter((c) => c.seq >= seq && ["quick_hide", "quick_activate", "quick_snippet_activate"].includes(c.cmd)).length, 0);

  // A blank text is refused by the store: its text becomes the name's placeholder.
  const named = wire.seq();
  await page.fill("#quickEditorName", "签名");
  await page.click("#quickEditorSave");
  const refused = await wire.waitForCall("snippet_save", () => true, { after: named, replied: true });
  assert.equal(refused.args.title, "签名");
  assert.deepEqual(refused.reply, { error: "片段内容不能为空" });
  await waitInPage(page, () => {
    const name = document.getElementById("quickEditorName");
    return name.placeholder === "片段内容不能为空" && name.value === "";
  });
  assert.equal(await page.isVisible("#quickEditor"), true);

  await page.fill("#quickEditorName", "签名");
  await page.fill("#quickEditorText", "Best regards {{date}}");
  await page.uncheck("#quickEditorPinned");
  await page.click("#quickEditorSave");
  const saved = await wire.waitForCall("snippet_save", (c) => c.args.text !== "", { after: seq, replied: true });
  assert.deepEqual(saved.args, { id: null, title: "签名", text: "Best regards {{date}}", pinned: false });
  await waitInPage(page, () => window.__statuses.includes("固定短语已保存"));
  assert.equal(await page.isVisible("#quickEditor"), false);
  await waitInPage(page, () => [...document.querySelectorAll("#quickList .label")].some((l) => l.textContent === "签名"));
  const id = saved.reply.value.id;
  assert.equal(typeof id, "string");

  // Double-click opens it with the unrendered text; Cancel changes nothing.
  const row = () => page.locator("#quickList .quick-item", { hasText: "签名" });
  await row().dblclick();
  await waitInPage(page, () => !document.getElementById("quickEditor").hidden);
  assert.equal(await page.textContent("#quickEditorHeading"), "编辑固定短语");
  assert.equal(await page.inputValue("#quickEditorName"), "签名");
  assert.equal(await page.inputValue("#quickEditorText"), "Best regards {{date}}");
  assert.equal(await page.isChecked("#quickEditorPinned"), false);
  assert.equal(await page.isVisible("#quickEditorDelete"), true);
  await waitInPage(page, () => document.activeElement.id === "quickEditorText");
  await page.click("#quickEditorCancel");
  assert.equal(await page.isVisible("#quickEditor"), false);

  await pastHold();
  await row().dblclick();
  await waitInPage(page, () => !document.getElementById("quickEditor").hidden);
  const beforeDelete = wire.seq();
  await page.click("#quickEditorDelete");
  const deleted = await wire.waitForCall("snippet_delete", () => true, { after: beforeDelete, replied: true });
  assert.deepEqual(deleted.args, { id });
  assert.equal(deleted.reply.error, undefined);
  await waitInPage(page, () => ![...document.querySelectorAll("#quickList .label")].some((l) => l.textContent === "签名"));
  assert.equal(await page.isVisible("#quickEditor"), false);
});

test("settings save the AI provider and key; an empty key field keeps the stored key", async () => {
  const base = "http://127.0.0.1:" + chat.port + "/ok/v1";
  await page.click("#quickSettingsBtn");
  await waitInPage(page, () => !document.getElementById("quickSettings").hidden);
  assert.equal(await page.inputValue("#quickAiProvider"), "deepseek");
  const shown = await wire.waitForCall("get_state", () => true, { replied: true });
  assert.equal(await page.isChecked("#quickWinV"), shown.reply.value.settings.win_v_takeover);
  assert.equal(await page.inputValue("#quickAiKey"), "");
  await page.uncheck("#quickWinV");
  await page.selectOption("#quickAiProvider", "openai");
  await page.fill("#quickAiBase", base);
  await page.fill("#quickAiModel", "stand-in");
  await page.fill("#quickAiKey", "  sk-first  ");
  let seq = wire.seq();
  await page.click("#quickSettingsSave");
  await waitInPage(page, () => document.getElementById("quickStatus").textContent === "设置已保存");
  assert.equal(await page.isVisible("#quickSettings"), false);
  assert.deepEqual((await wire.waitForCall("set_settings", () => true, { after: seq })).args, { patch: { win_v_takeover: false } });
  const first = await wire.waitForCall("ai_save", () => true, { after: seq, replied: true });
  assert.deepEqual(first.args, { provider: "openai", baseUrl: base, model: "stand-in", apiKey: "sk-first" });
  const stored = JSON.parse(readFileSync(join(place.data, "ai.json"), "utf8")).config.encrypted_key;
  assert.equal(typeof stored, "string");

  // Opened again: the stored values, and the key field empty.
  await page.click("#quickSettingsBtn");
  await waitInPage(page, () => !document.getElementById("quickSettings").hidden);
  assert.equal(await page.inputValue("#quickAiProvider"), "openai");
  assert.equal(await page.inputValue("#quickAiBase"), base);
  assert.equal(await page.inputValue("#quickAiModel"), "stand-in");
  assert.equal(await page.inputValue("#quickAiKey"), "");
  assert.equal(await page.isChecked("#quickWinV"), false);
  seq = wire.seq();
  await page.check("#quickWinV");
  await page.click("#quickSettingsSave");
  const second = await wire.waitForCall("ai_save", () => true, { after: seq, replied: true });
  assert.equal(second.args.apiKey, null);
  assert.equal(second.reply.value.keySet, true);
  assert.deepEqual((await wire.waitForCall("set_settings", () => true, { after: seq })).args, { patch: { win_v_takeover: true } });
  assert.equal(JSON.parse(readFileSync(join(place.data, "ai.json"), "utf8")).config.encrypted_key, stored);

  // Cancel closes without saving.
  await page.click("#quickSettingsBtn");
  await waitInPage(page, () => !document.getElementById("quickSettings").hidden);
  assert.equal(await page.isChecked("#quickWinV"), true);
  seq = wire.seq();
  await page.click("#quickSettingsCancel");
  assert.equal(await page.isVisible("#quickSettings"), false);
  assert.equal(wire.calls.filter((c) => c.seq >= seq && (c.cmd === "ai_save" || c.cmd === "set_settings")).length, 0);
});

test("AI: Ctrl+Enter summarises the selected text with the stored key; an image has nothing to summarise", async () => {
  // The stored key from the settings test reaches the service.
  await search("two hours");
  await page.focus("#quickSearch");
  let seq = wire.seq();
  await page.keyboard.press("Control+Enter");
  const run = await wire.waitForCall("ai_run", () => true, { after: seq, replied: true });
  assert.deepEqual(run.args, { action: "summary", input: "two hours old", instruction: null, language: null });
  await waitInPage(page, () => document.getElementById("quickAiText").textContent === "这是回答。");
  assert.equal(await page.isVisible("#quickAi"), true);
  const requests = await eventually(() => existsSync(chat.record) && readFileSync(chat.record, "utf8").trim().split("\n").map((l) => JSON.parse(l)));
  const auth = requests[requests.length - 1].headers.find(([k]) => k.toLowerCase() === "authorization");
  assert.deepEqual(auth, ["Authorization", "Bearer sk-first"]);

  // A button with the prompt: translate asks for Chinese.
  await page.fill("#quickAiPrompt", "  更正式一些 ");
  seq = wire.seq();
  await page.click("[data-ai=translate]");
  const translated = await wire.waitForCall("ai_run", () => true, { after: seq });
  assert.deepEqual(translated.args, { action: "translate", input: "two hours old", instruction: "更正式一些", language: "中文" });
  await page.fill("#quickAiPrompt", "");

  // A snippet is sent rendered.
  await search("今天");
  seq = wire.seq();
  await page.click("[data-ai=rewrite]");
  const rewrite = await wire.waitForCall("ai_run", () => true, { after: seq });
  assert.deepEqual(rewrite.args, { action: "rewrite", input: "Date " + pageDate(), instruction: null, language: null });

  await page.click("#quickAiClose");
  assert.equal(await page.isVisible("#quickAi"), false);

  // The image: nothing to summarise, nothing asked.
  await search("image");
  await page.focus("#quickSearch");
  seq = wire.seq();
  await page.keyboard.press("Control+Enter");
  await waitInPage(page, () => document.getElementById("quickStatus").textContent === "这条记录没有可总结的文字");
  assert.equal(wire.calls.filter((c) => c.seq >= seq && c.cmd === "ai_run").length, 0);
  assert.equal(await page.isVisible("#quickAi"), false);
  await search("");
});

test("the page holds itself while an editor, the settings, an AI answer or a typed question is open", async () => {
  const holds = () => page.evaluate(() => window.__holds.slice());
  const lastHold = (expected) => waitInPage(page, (v) => window.__holds[window.__holds.length - 1] === v, expected);
  const before = await holds();
  assert.ok(!before.length || before[before.length - 1] === false, "the page holds nothing to begin with");
  const start = before.length;

  await page.click("#quickAdd");
  await lastHold(true);
  await page.click("#quickEditorCancel");
  await lastHold(false);

  await page.click("#quickSettingsBtn");
  await lastHold(true);
  await page.click("#quickSettingsCancel");
  await lastHold(false);

  await page.fill("#quickAiPrompt", "更正式一些");
  await lastHold(true);
  await page.fill("#quickAiPrompt", "   ");
  await lastHold(false);

  await search("two hours");
  await page.focus("#quickSearch");
  const seq = wire.seq();
  await page.keyboard.press("Control+Enter");
  await wire.waitForCall("ai_run", () => true, { after: seq, replied: true });
  await lastHold(true);
  // Hidden and shown again with the answer still there, the hold stays.
  await setShown(false);
  await setShown(true);
  await page.click("#quickAiClose");
  await lastHold(false);
  await search("");

  // Only changes are sent: one hold and one release for each of the four.
  assert.deepEqual((await holds()).slice(start), [true, false, true, false, true, false, true, false]);
});

// 外观 reaches the panel as the other windows: a change at once, and a page
// loaded afresh (as after a restart) reads the stored theme before it tells
// its window it may be shown.
test("the panel follows the theme setting at once and when loaded again, and says ready only once drawn in it", async () => {
  const setTheme = (theme) => page.evaluate((t) => window.zelto.invoke("set_settings", { patch: { theme: t } }), theme);
  const looks = () => page.evaluate(() => [document.documentElement.dataset.theme, getComputedStyle(document.querySelector(".quick-card")).backgroundColor]);
  const LIGHT = "rgb(253, 253, 254)"; // --surface of each palette
  const DARK = "rgb(35, 34, 32)";
  assert.deepEqual(await looks(), ["system", LIGHT]); // the browser's scheme is light
  try {
    await setTheme("dark");
    await waitInPage(page, () => document.documentElement.dataset.theme === "dark");
    assert.deepEqual(await looks(), ["dark", DARK]);
    await shot(page, "quick-panel-theme-dark");
    await page.reload();
    await waitInPage(page, () => document.querySelectorAll("#quickList .label").length > 0);
    await waitInPage(page, () => document.documentElement.dataset.theme === "dark");
    assert.deepEqual(await looks(), ["dark", DARK]);

    // Its window is mapped on the page's ready sign: the page gives it once,
    // drawn in the dark theme with its list, never before the program's state
    // has come, although the list was there first.
    const state = await page.evaluate(() => window.zelto.invoke("get_state"));
    const entries = await page.$$eval("#quickList .quick-item", (items) => items.length);
    assert.ok(entries > 0);
    wire.hold("get_state");
    await page.reload();
    await waitInPage(page, (n) => document.querySelectorAll("#quickList .quick-item").length === n, entries);
    await wire.waitForCall("get_state", (x) => x.scripted && !x.reply);
    assert.deepEqual(await page.evaluate(() => window.__readies), []);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "system");
    wire.release("get_state", { value: state });
    wire.passThrough("get_state");
    await waitInPage(page, () => window.__readies.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__readies), [{ theme: "dark", surface: DARK, entries }]);
    await setTheme("light");
    await waitInPage(page, () => document.documentElement.dataset.theme === "light");
    await page.emulateMedia({ colorScheme: "dark" });
    assert.deepEqual(await looks(), ["light", LIGHT]); // chosen light stays light on a dark desktop
  } finally {
    await page.emulateMedia({ colorScheme: "light" });
    await setTheme("system");
    await waitInPage(page, () => document.documentElement.dataset.theme === "system");
  }
});
