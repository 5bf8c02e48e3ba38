// The Clipboard page against the running program on a private X server: the
// history read from the data folder, a click that puts the text on the X
// clipboard (read back with xclip), another program's copy arriving on the
// page, 清空 emptying the stored history, and the snippet editor checked
// against snippets.json on disk, its card copying the text; a paired phone's
// text arriving as "手机 · 刚刚"; the AI page saved to ai.json and run
// against an OpenAI-compatible stand-in on 127.0.0.1, its result copied.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { openCentre, waitInPage, eventually, shot } from "./harness.mjs";
import { startXvfb, startBus, xclipOut, xclipIn } from "./support/desktop.mjs";
import { recordToasts, waitToastText, toastCount } from "./support/toasts.mjs";
import { pairPhone, TESTPEER } from "./files_support.mjs";
import { peerRun } from "./support/peer.js";
import { confirmInPage } from "./support/confirm.mjs";

let xvfb, bus, c, holder, chat;
const NOW = Date.now();
const MARKUP = '<img src=x onerror="window.__owned=1">';

const sha = (text) => createHash("sha256").update(text, "utf8").digest("hex");
const item = (id, text, from, ago) => ({ id, kind: "text", text, from, at: NOW - ago, hash: sha(text) });

const FIXTURE = [
  item(3, "手机上复制的文字", "phone", 0),
  item(2, MARKUP, "pc", 5 * 60000),
  item(1, "电脑上更早的一条", "pc", 2 * 3600000),
  item(0, "一天以前的旧内容", "pc", 25 * 3600000),
];

const historyFile = () => join(c.place.data, "clip-history", "history.json");
const snippetFile = () => join(c.place.data, "snippets", "snippets.json");
const invoke = (cmd, args = {}) => c.page.evaluate(([k, a]) => window.zelto.invoke(k, a), [cmd, args]);
const rows = () => c.page.$$eval("#history-list .history-item", (rs) => rs.map((r) => ({
  id: r.dataset.id, title: r.querySelector(".row-title").textContent, sub: r.querySelector(".row-sub").textContent,
})));

before(async () => {
  xvfb = await startXvfb();
  c = await openCentre({
    prepare: async (place) => {
      bus = await startBus(place.env);
      place.env.DISPLAY = xvfb.display;
      place.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      mkdirSync(join(place.data, "clip-history"), { recursive: true, mode: 0o700 });
      writeFileSync(join(place.data, "clip-history", "history.json"), JSON.stringify({ schema: 1, items: FIXTURE }, null, 2), { mode: 0o600 });
    },
  });
  await recordToasts(c.page);
  await c.page.click('.nav-item[data-page="clipboard"]');
});

after(async () => {
  if (holder) holder.kill();
  if (chat) chat.child.kill();
  try {
    if (c) await c.close();
  } finally {
    if (bus) bus.child.kill();
    if (xvfb) xvfb.child.kill();
  }
});

test("the history of the data folder: newest first, a day's age dropped, markup shown as text", async () => {
  await waitInPage(c.page, () => document.querySelectorAll("#history-list .history-item").length === 3);
  assert.deepEqual(await rows(), [
    { id: "3", title: "手机上复制的文字", sub: "手机 · 刚刚" },
    { id: "2", title: MARKUP, sub: "电脑 · 5 分钟前" },
    { id: "1", title: "电脑上更早的一条", sub: "电脑 · 2 小时前" },
  ]);
  assert.equal(await c.page.textContent("#badge-clipboard"), "3");
  assert.equal(await c.page.$$eval("#history-list img", (i) => i.length), 0);
  assert.equal(await c.page.evaluate(() => window.__owned), undefined);
  assert.equal(await c.page.isHidden("#history-more"), true);
  await shot(c.page, "clipboard-live-history");
});

test("a click copies the item to the X clipboard and moves it to the top", async () => {
  const since = await toastCount(c.page);
  await c.page.click('#history-list .history-item[data-id="1"]');
  await waitToastText(c.page, "已复制到电脑和手机", { since });
  await eventually(async () => (await xclipOut(xvfb.display)) === "电脑上更早的一条", "the text on the X clipboard");
  // The program's own history took the re-copy, and the page redrew from it.
  const history = await invoke("clip_history");
  assert.equal(history[0].id, 1);
  assert.ok(history[0].at >= NOW, JSON.stringify(history[0]));
  await waitInPage(c.page, () => document.querySelector("#history-list .history-item").dataset.id === "1");
  assert.equal((await rows())[0].sub, "电脑 · 刚刚");
  assert.equal((await rows()).length, 3);
});

test("another program's copy arrives on the page without a refresh", async () => {
  holder = xclipIn(xvfb.display, join(c.place.root, "other.txt"), "别的程序复制的");
  await waitInPage(c.page, () => {
    const first = document.querySelector("#history-list .history-item .row-title");
    return first && first.textContent === "别的程序复制的";
  });
  assert.equal((await rows())[0].sub, "电脑 · 刚刚");
  assert.equal(await c.page.textContent("#badge-clipboard"), "4");
  // The file is saved beside the page's event, not before it.
  const stored = await eventually(() => {
    const doc = JSON.parse(readFileSync(historyFile(), "utf8"));
    return doc.items[0].text === "别的程序复制的" && doc;
  }, "the copy in history.json");
  assert.equal(stored.items[0].hash, sha("别的程序复制的"));
  assert.equal(stored.items[0].from, "pc");
  holder.kill();
  holder = null;
});

test("清空 empties the program's history and its file", async () => {
  await c.page.click("#history-clear");
  await waitInPage(c.page, () => document.getElementById("history-card").hidden);
  assert.equal(await c.page.isHidden("#badge-clipboard"), true);
  assert.deepEqual(await invoke("clip_history"), []);
  await eventually(() => JSON.parse(readFileSync(historyFile(), "utf8")).items.length === 0, "an empty history.json");
});

// The editor moves the focus to its first field a moment after it opens: typing
// is done once it did, or the keys would follow the focus into the other field.
async function editorFocused(id) {
  await waitInPage(c.page, (f) => !document.getElementById("sheet-snippet").hidden && document.activeElement.id === f, id);
}

async function openNew() {
  await c.page.click("#snippet-new");
  await editorFocused("snippet-name");
}

const storedSnippets = () => (existsSync(snippetFile()) ? JSON.parse(readFileSync(snippetFile(), "utf8")).items : []);

test("the snippet editor: add, a refused save, edit and delete, each as snippets.json records it", async () => {
  assert.equal(await c.page.textContent("#snippet-list .empty"), "还没有常用片段。把账号、手机号或固定回复保存到这里，快捷面板会置顶显示。");

  // A text of white space only is refused by the program: the sheet stays with its error.
  await openNew();
  await c.page.fill("#snippet-name", "空的");
  await c.page.fill("#snippet-text", "   \n ");
  await c.page.click("#snippet-save");
  await waitInPage(c.page, () => document.getElementById("snippet-hint").textContent === "片段内容不能为空");
  assert.equal(await c.page.isHidden("#sheet-snippet"), false);
  assert.ok((await c.page.getAttribute("#snippet-hint", "class")).includes("error"));
  assert.deepEqual(storedSnippets(), []);
  // Filling the text answers the refusal: the error goes, the plain hint comes back.
  await c.page.type("#snippet-text", "x");
  assert.equal(await c.page.textContent("#snippet-hint"), "内容只保存在这台电脑，后续会通过加密连接同步到你自己的其他电脑。");
  assert.ok(!(await c.page.getAttribute("#snippet-hint", "class")).includes("error"));
  await c.page.click("#snippet-cancel");

  let since = await toastCount(c.page);
  await openNew();
  await c.page.fill("#snippet-name", "工作邮箱");
  await c.page.fill("#snippet-text", "me@example.com");
  await c.page.check("#snippet-pinned");
  await c.page.click("#snippet-save");
  await waitToastText(c.page, "常用片段已保存", { since });
  await waitInPage(c.page, () => document.querySelectorAll("#snippet-list .snippet").length === 1);
  let stored = storedSnippets();
  assert.equal(stored.length, 1);
  const [added] = stored;
  assert.deepEqual({ title: added.title, text: added.text, pinned: added.pinned, deleted: added.deleted },
    { title: "工作邮箱", text: "me@example.com", pinned: true, deleted: false });
  const card = '#snippet-list .snippet[data-id="' + added.id + '"]';
  assert.equal(await c.page.textContent(card + " .snippet-name"), "工作邮箱");
  assert.equal(await c.page.textContent(card + " .tag"), "置顶");
  assert.equal(await c.page.textContent(card + " .snippet-preview"), "me@example.com");

  // Edit: the same record, a new version, the page redrawn from the program.
  await c.page.click(card + " .link");
  await editorFocused("snippet-text");
  assert.equal(await c.page.textContent("#snippet-title"), "编辑常用片段");
  assert.equal(await c.page.inputValue("#snippet-text"), "me@example.com");
  await c.page.fill("#snippet-name", "工作邮箱 <b>新</b>");
  await c.page.fill("#snippet-text", "work@example.com");
  await c.page.uncheck("#snippet-pinned");
  await c.page.click("#snippet-save");
  await waitInPage(c.page, (sel) => document.querySelector(sel + " .snippet-preview").textContent === "work@example.com", card);
  stored = storedSnippets();
  assert.equal(stored.length, 1);
  assert.equal(stored[0].id, added.id);
  assert.deepEqual({ title: stored[0].title, text: stored[0].text, pinned: stored[0].pinned },
    { title: "工作邮箱 <b>新</b>", text: "work@example.com", pinned: false });
  assert.ok(stored[0].version > added.version);
  assert.equal(await c.page.textContent(card + " .snippet-name"), "工作邮箱 <b>新</b>");
  assert.equal(await c.page.$$eval("#snippet-list b, " + card + " .tag", (n) => n.length), 0);
  await shot(c.page, "clipboard-live-snippets");

  // A click on the card copies its text through the program.
  since = await toastCount(c.page);
  await c.page.click(card + " .snippet-preview");
  await eventually(async () => (await xclipOut(xvfb.display)) === "work@example.com", "the snippet on the X clipboard");

  // Delete after the confirmation: a tombstone in the file, the list empty.
  await c.page.click(card + " .link");
  await editorFocused("snippet-text");
  await c.page.click("#snippet-delete");
  assert.equal(await confirmInPage(c.page), "删除「工作邮箱 <b>新</b>」？");
  await waitInPage(c.page, () => document.querySelector("#snippet-list .empty") !== null);
  stored = storedSnippets();
  assert.equal(stored.length, 1);
  assert.equal(stored[0].id, added.id);
  assert.equal(stored[0].deleted, true);
  assert.deepEqual(await invoke("snippet_list"), []);
});

test("a paired phone's text arrives as 手机 · 刚刚 and lands on the X clipboard", async () => {
  const identity = await pairPhone({ place: c.place, context: c.context, url: c.url }, "剪贴板手机");
  await peerRun(["send-text", "手机发来的 https://example.com/p", "--identity", identity], { ...process.env, ZELTO_TESTPEER: TESTPEER });
  await waitInPage(c.page, () => {
    const first = document.querySelector("#history-list .history-item");
    return first && first.querySelector(".row-title").textContent === "手机发来的 https://example.com/p";
  });
  assert.equal((await rows())[0].sub, "手机 · 刚刚");
  await eventually(async () => (await xclipOut(xvfb.display)) === "手机发来的 https://example.com/p", "the phone's text on the X clipboard");
});

// tests/support/chat_standin.py: its first line is the port; every request is
// recorded as a JSON line.
function startChat(dir) {
  const record = join(dir, "chat.jsonl");
  const child = spawn("/usr/bin/python3", [new URL("../support/chat_standin.py", import.meta.url).pathname, "--record", record],
    { stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolveChat, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the chat stand-in did not start")), 30000);
    child.on("exit", (code) => reject(new Error("the chat stand-in ended with " + code)));
    child.stdout.on("data", (d) => {
      out += d.toString();
      if (!out.includes("\n")) return;
      clearTimeout(timer);
      const port = Number(out.split("\n")[0].trim());
      resolveChat({
        child,
        base: (mode) => "http://127.0.0.1:" + port + "/" + mode + "/v1",
        requests: () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []),
      });
    });
  });
}

test("the AI page: settings saved to ai.json, a run against the stand-in copied, a failing service shown", async () => {
  chat = await startChat(c.place.root);
  await c.page.click('.nav-item[data-page="ai"]');
  await c.page.selectOption("#ai-provider", "ollama");
  await c.page.fill("#ai-base", chat.base("ok"));
  await c.page.fill("#ai-model", "qwen-test");
  await c.page.click("#ai-save");
  await waitInPage(c.page, () => document.getElementById("ai-status").textContent === "Ollama 已就绪");
  const stored = JSON.parse(readFileSync(join(c.place.data, "ai.json"), "utf8"));
  assert.equal(stored.schema, 1);
  assert.equal(stored.config.provider, "ollama");
  assert.equal(stored.config.model, "qwen-test");
  assert.ok(JSON.stringify(stored.config).includes(chat.base("ok")), JSON.stringify(stored));

  let since = await toastCount(c.page);
  await c.page.fill("#ai-input", "  把这段话总结一下  ");
  await c.page.click('[data-ai="summary"]');
  await waitInPage(c.page, () => document.getElementById("ai-result-text").textContent === "这是回答。");
  assert.equal(await c.page.textContent("#ai-result-line"), "Ollama · qwen-test · 已复制到剪贴板");
  await waitToastText(c.page, "AI 结果已复制", { since });
  await eventually(async () => (await xclipOut(xvfb.display)) === "这是回答。", "the result on the X clipboard");
  const [request] = chat.requests();
  assert.equal(request.method, "POST");
  assert.equal(request.target, "/ok/v1/chat/completions");
  const body = JSON.parse(request.body);
  assert.equal(body.model, "qwen-test");
  assert.ok(JSON.stringify(body.messages).includes("把这段话总结一下"));
  await shot(c.page, "ai-live-result");

  // A service answering 502: the run fails with the program's text.
  await c.page.fill("#ai-base", chat.base("err502"));
  await c.page.click("#ai-save");
  await eventually(() => JSON.stringify(JSON.parse(readFileSync(join(c.place.data, "ai.json"), "utf8"))).includes("err502"), "the new base URL saved");
  await c.page.click('[data-ai="summary"]');
  await waitInPage(c.page, () => document.getElementById("ai-result-line").textContent === "请求失败");
  const failed = await c.page.textContent("#ai-result-text");
  assert.match(failed, /502/);
  assert.equal(chat.requests().length, 2);
  // The answer was the program's own write: not taken into the history.
  assert.ok(!(await invoke("clip_history")).some((h) => h.text === "这是回答。"));
});
