// The quick panel's page in Chromium through the page host of the headless
// program, over a data folder written here: the list, its texts and ages,
// search, the keyboard, activation (read back from the WebSocket frames the
// page sends), the AI guard, the snippet editor and the settings dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makePlace, startProgram, launchBrowser, waitInPage } from "./harness.mjs";

const PNG_1x1 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

let place, program, browser, page;
const sent = [];
const problems = [];

function writeData(dataDir) {
  const now = Date.now();
  const history = join(dataDir, "clip-history");
  mkdirSync(history, { recursive: true, mode: 0o700 });
  writeFileSync(join(history, "image-2.png"), Buffer.from(PNG_1x1, "base64"));
  const items = [
    { id: 4, kind: "text", text: "<b>markup</b> & <i>more</i>", from: "phone", at: now - 10_000, hash: "h4" },
    { id: 3, kind: "text", text: "five  minutes\nold", from: "pc", at: now - 300_000, hash: "h3" },
    { id: 2, kind: "image", text: "", from: "phone", at: now - 7_200_000, thumb: "data:image/png;base64," + PNG_1x1, hash: "h2" },
  ];
  writeFileSync(join(history, "history.json"), JSON.stringify({ schema: 1, items }, null, 2));
  const snippets = join(dataDir, "snippets");
  mkdirSync(snippets, { recursive: true });
  const snippet = (id, title, text, pinned, updated) => ({
    id, title, text, pinned, created_at: updated, updated_at: updated, version: 1, deleted: false, deleted_at: null,
  });
  writeFileSync(
    join(snippets, "snippets.json"),
    JSON.stringify({ schema: 1, items: [snippet("aa01", "工作邮箱", "me@example.com", true, now - 20_000), snippet("bb02", "今天", "Date {{date}}", false, now - 30_000)] }, null, 2),
  );
}

async function until(pred, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + pred);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const calls = (cmd) => sent.filter((f) => f.k === "invoke" && f.cmd === cmd);
const listTexts = () => page.$$eval("#quickList .quick-item", (items) => items.map((i) => i.innerText.replace(/\s+/g, " ").trim()));
const statusText = () => page.textContent("#quickStatus");
const selectedIndex = () => page.$$eval("#quickList .quick-item", (items) => items.findIndex((i) => i.classList.contains("selected")));

before(async () => {
  place = makePlace();
  writeData(place.data);
  program = startProgram(place);
  const url = (await program.url).replace(/index\.html$/, "quick.html");
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(JSON.parse(String(f.payload)))));
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(r.status() + " " + r.url());
  });
  await page.goto(url);
  await waitInPage(page, () => document.querySelectorAll("#quickList .quick-item").length === 5);
});

after(async () => {
  if (browser) await browser.close();
  if (program) {
    program.child.kill("SIGTERM");
    const end = await program.exited;
    assert.equal(end.code, 0, program.stderr());
  }
  if (place) place.remove();
});

test("the list: snippets first, then the history with its ages; markup stays text", async () => {
  assert.equal(await statusText(), "5 条 · 2 个常用 · 文字与图片");
  const texts = await listTexts();
  assert.match(texts[0], /^常用 工作邮箱 me@example\.com 置顶 · 刚刚$/);
  assert.match(texts[1], /^常用 今天 Date \d{4}-\d\d-\d\d 常用 · 刚刚$/);
  assert.equal(texts[2], "TXT <b>markup</b> & <i>more</i> <b>markup</b> & <i>more</i> 手机 · 刚刚");
  assert.equal(texts[3], "TXT five minutes old five minutes old 电脑 · 5 分钟前");
  assert.equal(texts[4], "图片 图片记录 手机 · 2 小时前");
  assert.equal(await page.$$eval("#quickList b, #quickList i", (n) => n.length), 0);
  assert.equal(await page.$eval("#quickList .quick-item:nth-child(5) img", (i) => i.src.startsWith("data:image/png")), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "quickSearch");
  assert.equal(await page.isVisible("#quickAiTools"), true);
});

test("search: by kind, by text, and a query hiding the snippets still counts them", async () => {
  const cases = [
    ["image", 1, "1 条 · 2 个常用 · 文字与图片"],
    ["snippet", 2, "2 条 · 2 个常用 · 文字"],
    ["MARKUP", 1, "1 条 · 2 个常用 · 文字"],
    ["nothing like this", 0, "没有匹配的剪贴板记录"],
  ];
  for (const [query, count, status] of cases) {
    await page.fill("#quickSearch", query);
    assert.equal((await listTexts()).length, count, query);
    assert.equal(await statusText(), status, query);
  }
  assert.equal(await page.textContent("#quickList .quick-empty strong"), "没有可用的剪贴板历史");
  await page.fill("#quickSearch", "image");
  assert.equal(await page.isVisible("#quickAiTools"), false);
  await page.fill("#quickSearch", "");
  assert.equal((await listTexts()).length, 5);
});

test("arrows wrap around; Ctrl+5 with four entries does nothing; an image has nothing to summarise", async () => {
  assert.equal(await selectedIndex(), 0);
  await page.keyboard.press("ArrowUp");
  assert.equal(await selectedIndex(), 4);
  await page.keyboard.press("ArrowDown");
  assert.equal(await selectedIndex(), 0);

  await page.keyboard.press("ArrowUp");  // the image
  await page.keyboard.press("Control+Enter");
  assert.equal(await statusText(), "这条记录没有可总结的文字");
  assert.equal(calls("ai_run").length, 0);

  await page.fill("#quickSearch", "t");  // the snippets and the texts, not the image
  assert.equal((await listTexts()).length, 4);
  const before = calls("quick_activate").length + calls("quick_snippet_activate").length;
  await page.keyboard.press("Control+5");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(calls("quick_activate").length + calls("quick_snippet_activate").length, before);
  await page.fill("#quickSearch", "");
});

test("two clicks within 1200 ms activate once; Shift+click only copies; a snippet goes rendered", async () => {
  // Two clicks on the same entry, 0 ms apart (the list is redrawn after the first).
  await page.$eval("#quickList .quick-item:nth-child(4)", (item) => {
    item.click();
    item.click();
  });
  await until(() => calls("quick_activate").length >= 1);
  const history = calls("quick_activate");
  assert.equal(history.length, 1);
  assert.deepEqual(history[0].args, { id: 3, paste: true });

  await new Promise((r) => setTimeout(r, 1300));
  await page.click("#quickList .quick-item:nth-child(2)", { modifiers: ["Shift"] });
  await until(() => calls("quick_snippet_activate").length >= 1);
  const snippet = calls("quick_snippet_activate");
  assert.equal(snippet.length, 1);
  assert.equal(snippet[0].args.id, "bb02");
  assert.match(snippet[0].args.text, /^Date \d{4}-\d\d-\d\d$/);
  assert.equal(snippet[0].args.paste, false);
});

test("the snippet editor saves a new snippet", async () => {
  await new Promise((r) => setTimeout(r, 1300));
  await page.click("#quickAdd");
  assert.equal(await page.textContent("#quickEditorHeading"), "新建固定短语");
  assert.equal(await page.isChecked("#quickEditorPinned"), true);
  assert.equal(await page.isVisible("#quickEditorDelete"), false);
  await page.fill("#quickEditorName", "签名");
  await page.fill("#quickEditorText", "Best regards");
  await page.click("#quickEditorSave");
  await waitInPage(page, () => document.getElementById("quickStatus").textContent === "固定短语已保存");
  assert.equal(await page.isVisible("#quickEditor"), false);
  const saved = calls("snippet_save");
  assert.deepEqual(saved[saved.length - 1].args, { id: null, title: "签名", text: "Best regards", pinned: true });
  await waitInPage(page, () => [...document.querySelectorAll("#quickList .label")].some((l) => l.textContent === "签名"));
});

test("settings: an empty key field keeps the stored key", async () => {
  await page.click("#quickSettingsBtn");
  await waitInPage(page, () => !document.getElementById("quickSettings").hidden);
  assert.equal(await page.inputValue("#quickAiKey"), "");
  await page.check("#quickWinV");
  await page.click("#quickSettingsSave");
  await waitInPage(page, () => document.getElementById("quickStatus").textContent === "设置已保存");
  assert.deepEqual(calls("set_settings").pop().args, { patch: { win_v_takeover: true } });
  const ai = calls("ai_save").pop().args;
  assert.equal(ai.apiKey, null);
  assert.equal(ai.provider, "deepseek");
  assert.deepEqual(problems, []);
});
