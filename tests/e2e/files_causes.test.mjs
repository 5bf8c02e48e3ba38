// What the file manager tells its user when the PC's folders fail: folders on
// a mount that went away (the ZELTO_FS_FAULTS seam makes the program's calls
// there fail as such a mount's do), a place that does not answer while the
// pane switches to it, transfers that wait on a place or fail whole, and a
// file manager (the desktop's, on a session bus that never answers) that
// does not show an item.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { join } from "node:path";
import { shot } from "./harness.mjs";
import { makeFilesPlace, openFiles, rowNames, selectedNames, waitFor, waitInPage, waitPath, write, typePath } from "./files_support.mjs";

let f, page, wire, docs, silentBus;
const sockets = [];

before(async () => {
  const place = makeFilesPlace();
  const home = place.home;
  docs = join(home, "Documents");
  write(join(docs, "notes.txt"), "notes");
  write(join(docs, "gone.txt"), "gone");
  write(join(docs, "locked.txt"), "locked");
  write(join(home, "Mount", "x.txt"), "x");
  write(join(home, "Full", ".keep"), "");
  place.env.ZELTO_FS_FAULTS = JSON.stringify({
    [join(home, "Mount")]: 107, // ENOTCONN: a network mount that went away
    [join(docs, "New")]: 38, // ENOSYS: a file system without the call
    [join(home, "Full", "notes.txt")]: 28, // ENOSPC
    [join(docs, "gone.txt")]: { trash: 107 },
    [join(docs, "locked.txt")]: { trash: 13 },
  });
  // A session bus that takes connections and never says a word.
  const busPath = join(place.run, "silent-bus");
  silentBus = net.createServer((s) => sockets.push(s));
  await new Promise((r) => silentBus.listen(busPath, r));
  place.env.DBUS_SESSION_BUS_ADDRESS = "unix:path=" + busPath;
  f = await openFiles(place);
  page = f.page;
  wire = f.wire;
});

after(async () => {
  for (const s of sockets) s.destroy();
  if (silentBus) silentBus.close();
  if (f) await f.close();
});

async function focusPane(side) {
  await page.click("#pane-" + side + " .list", { position: { x: 5, y: 380 } });
  await page.keyboard.press("Escape");
}

async function clickRow(side, name) {
  await page.click("#pane-" + side + " .row[data-name='" + name + "'] .date");
}

// The error toasts shown: the program's words and the detail line below them.
function errorToasts() {
  return page.evaluate(() => Array.from(document.querySelectorAll("#toasts .toast.error")).map((t) => {
    const text = t.querySelector(".toast-text");
    const detail = t.querySelector(".toast-detail");
    return { text: text ? text.textContent : t.textContent, detail: detail ? detail.textContent : "" };
  }));
}

async function waitErrorToast(text, detail) {
  const seen = await waitFor("the error toast " + text, async () => {
    const all = await errorToasts();
    return all.find((t) => t.text === text) || null;
  });
  assert.equal(seen.detail, detail, text);
}

async function newFolder(name) {
  await focusPane("pc");
  await page.keyboard.press("Control+Shift+N");
  await page.fill("#dialog-input", name);
  await page.keyboard.press("Enter");
}

async function toTrash(name) {
  await focusPane("pc");
  await clickRow("pc", name);
  await page.keyboard.press("Delete");
  await page.click("#dialog-ok");
}

async function pasteFrom(folder, name, into) {
  await typePath(page, "pc", folder);
  await focusPane("pc");
  await clickRow("pc", name);
  await page.keyboard.press("Control+c");
  await typePath(page, "pc", into);
  await focusPane("pc");
  await page.keyboard.press("Control+v");
}

// The pane's error: the program's words and the detail line below them.
async function paneError() {
  await waitInPage(page, () => document.querySelector("#pane-pc .error-text") !== null);
  return page.evaluate(() => ({
    text: document.querySelector("#pane-pc .error-text").textContent,
    detail: (document.querySelector("#pane-pc .status-detail") || { textContent: "" }).textContent,
  }));
}

// Each cause as the user meets it: the raw text the program gave before, the
// program's words shown now, the system's text as the detail.
test("a mount's raw causes read as the program's words, the system's text as detail", async () => {
  const home = f.place.home;
  const rows = [
    ["opening a folder on a mount that went away", "Transport endpoint is not connected (os error 107)",
      () => typePath(page, "pc", join(home, "Mount")), "pane",
      "连接已断开", "Transport endpoint is not connected (os error 107)"],
    ["a new folder where the file system lacks the call", "Function not implemented (os error 38)",
      async () => { await typePath(page, "pc", docs); await newFolder("New"); }, "toast",
      "不支持此操作", "Function not implemented (os error 38)"],
    ["a file to the Trash on a mount that went away", "删除失败（0x2d）", () => toTrash("gone.txt"), "toast",
      "删除失败：连接已断开", "Transport endpoint is not connected（0x2d）"],
    ["a file the Trash may not take", "删除失败（0xe）", () => toTrash("locked.txt"), "toast",
      "删除失败：没有权限", "Permission denied（0xe）"],
    ["a paste onto a full disk", "notes.txt：No space left on device (os error 28)",
      () => pasteFrom(docs, "notes.txt", join(home, "Full")), "toast",
      "notes.txt：磁盘已满", "No space left on device (os error 28)"],
  ];
  for (const [what, raw, act, where, text, detail] of rows) {
    await act();
    if (where === "pane") assert.deepEqual(await paneError(), { text, detail }, what);
    else await waitErrorToast(text, detail);
    // The raw text the program used to give is no main text anywhere (the
    // system's part of it stays, as the detail).
    const mains = await page.evaluate(() => Array.from(document.querySelectorAll(
      "#toasts .toast-text, #toasts .toast:not(:has(.toast-text)), #pane-pc .error-text")).map((e) => e.textContent));
    assert.ok(!mains.some((t) => t.includes(raw)), what + ": " + JSON.stringify(mains));
  }
  await shot(page, "files-cause-with-detail");
  assert.deepEqual(f.problems, []);
});

// A place that does not answer: while its listing is awaited, the pane shows
// none of the folder it left, so nothing of it can be selected or acted on.
test("a switch to a place that does not answer shows no other folder's files", async () => {
  await typePath(page, "pc", docs);
  assert.deepEqual(await rowNames(page, "pc"), ["gone.txt", "locked.txt", "notes.txt"]);
  await clickRow("pc", "notes.txt");
  wire.hold("local_list");
  await page.click("#pane-pc .chip[data-path='" + f.place.home + "']");
  await wire.waitForCall("local_list", (c) => c.args.path === f.place.home);
  await waitInPage(page, (home) => {
    const all = document.querySelectorAll("#pane-pc .crumb");
    return all.length > 0 && all[all.length - 1].dataset.path === home;
  }, f.place.home);
  assert.equal(await page.textContent("#pane-pc .status .loading"), "正在加载…");
  assert.deepEqual(await rowNames(page, "pc"), []);
  assert.deepEqual(await selectedNames(page, "pc"), []);
  assert.equal(await page.isHidden("#pane-pc .selbar"), true);
  // No count yet: "0 项" would read as an empty folder.
  assert.equal(await page.textContent("#pane-pc .count"), "");
  await focusPane("pc");
  await page.keyboard.press("Control+a");
  assert.deepEqual(await selectedNames(page, "pc"), []);
  await shot(page, "files-place-loading");
  // Its answer shows its own files.
  wire.passThrough("local_list");
  wire.release("local_list", { value: { path: f.place.home, entries: [{ n: "Only here", d: true, s: 0, m: 0, h: false }] } });
  await waitPath(page, "pc", f.place.home);
  assert.deepEqual(await rowNames(page, "pc"), ["Only here"]);
  assert.equal(await page.textContent("#pane-pc .count"), "1 项");
  // Back to a folder whose listing comes at once: nothing of "Only here" stays.
  await typePath(page, "pc", docs);
  assert.deepEqual(await rowNames(page, "pc"), ["gone.txt", "locked.txt", "notes.txt"]);
});

// The bar and the rows of the transfer panel: a job waiting on a place says
// which, and a transfer whose every item failed does not read as complete.
test("the transfer panel says what a job waits for, and a transfer that all failed reads so", async () => {
  const item = (qid, state, extra) => ({
    qid, name: "报告.docx", dir: "up", dest: "/sdcard/Download", mv: false, state, error: null, detail: null,
    waiting: null, done: 0, total: 2048, filesDone: 0, files: 1, ...extra,
  });
  const rows = [
    {
      what: "a job waiting for a PC place",
      items: [item(901, "running", { waiting: "文档" })],
      head: "正在等待「文档」响应 · 剩余 1 项",
      line: "正在等待「文档」响应…",
      title: null,
    },
    {
      what: "the same job once its place answered",
      items: [item(901, "running", { done: 1024 })],
      head: "正在传输 · 剩余 1 项",
      line: "到手机 /sdcard/Download · 1.0 KB / 2.0 KB",
      title: null,
    },
    {
      what: "every item failed",
      items: [item(901, "failed", { error: "连接已断开", detail: "Transport endpoint is not connected (os error 107)" })],
      head: "传输失败",
      line: "连接已断开",
      title: "Transport endpoint is not connected (os error 107)",
    },
    {
      what: "one done, one failed",
      items: [item(902, "done", { done: 2048 }), item(901, "failed", { error: "连接已断开" })],
      head: "传输完成，1 项失败",
      line: "连接已断开",
      title: null,
    },
  ];
  let opened = false;
  for (const row of rows) {
    wire.emit("queue", row.items);
    await waitInPage(page, (h) => document.getElementById("panel-text").textContent === h, row.head);
    if (!opened) {
      await page.click("#panel-bar");
      opened = true;
    }
    const shown = await page.$eval("#panel-list .job[data-qid='901']", (r) => ({
      line: r.querySelector(".job-line").textContent,
      title: r.querySelector(".job-line").getAttribute("title"),
    }));
    assert.deepEqual(shown, { line: row.line, title: row.title }, row.what);
    if (row.what === "every item failed") {
      assert.equal(await page.isHidden("#panel-spinner"), true);
      await shot(page, "files-transfer-all-failed");
    }
  }
  wire.emit("queue", []);
  await waitInPage(page, () => document.getElementById("panel").hidden);
});

// The desktop's file manager on a session bus that never answers: the user is
// told, as for any other operation, instead of nothing happening.
test("showing an item in a file manager that does not answer says so", async () => {
  await typePath(page, "pc", docs);
  await page.click("#pane-pc .row[data-name='notes.txt'] .date", { button: "right" });
  await page.click("#menu >> text=在文件管理器中显示");
  const call = await wire.waitForCall("local_reveal", () => true, { replied: true });
  assert.deepEqual(call.args, { path: join(docs, "notes.txt") });
  await waitErrorToast("无法访问「文件管理器」：8 秒内没有响应", "");
});
