// The file manager's operations against the program and a serving test
// phone: the keyboard, the dialogs, copy, cut and paste on one side and
// across, drags inside the window, files dropped from other programs, the
// transfer panel, and outside text that must stay text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { shot } from "./harness.mjs";
import {
  makeFilesPlace, openFiles, pairPhone, servePhone, write, rowNames, selectedNames, waitFor, waitPath,
  waitInPage, waitToast, typePath,
} from "./files_support.mjs";

let f, page, wire, dl, phoneRoot;
const HOSTILE = "<img src=x onerror=window.pwned=1>.jpg";
// What the serving phone answers for anything under /sdcard/Broken.
const HOSTILE_ERROR = "<img src=x onerror=window.pwned=1>";

before(async () => {
  const place = makeFilesPlace();
  dl = join(place.home, "Downloads");
  write(join(dl, "photo.jpg"), "photo");
  write(join(dl, ".bashrc"), "rc");
  write(join(dl, "notes.txt"), "notes");
  write(join(dl, "Outer", "Inner", "deep.txt"), "deep");
  write(join(dl, "Target", "keep.txt"), "keep");
  write(join(dl, "trash-me.txt"), "bye");
  write(join(place.root, "elsewhere", "dropped.txt"), "dropped");
  write(join(place.root, "elsewhere", "second.txt"), "second");
  phoneRoot = join(place.root, "phone");
  write(join(phoneRoot, "sdcard", "Download", "p1.txt"), "phone one");
  write(join(phoneRoot, "sdcard", "Download", "p2.txt"), "phone two");
  write(join(phoneRoot, "sdcard", "Download", "gone.txt"), "gone");
  write(join(phoneRoot, "sdcard", "Docs", "d.txt"), "d");
  write(join(phoneRoot, "sdcard", "Big", "slow.bin"), "s".repeat(300000));
  write(join(phoneRoot, "sdcard", "Evil", HOSTILE), "evil");
  f = await openFiles(place);
  page = f.page;
  wire = f.wire;
  const id = await pairPhone(f, "Phone A");
  servePhone(f, id, phoneRoot, ["--delay", "/sdcard/Big/slow.bin", "--delay-ms", "600000",
    "--fail", "/sdcard/Broken", "--fail-text", HOSTILE_ERROR]);
  await waitPath(page, "phone", "/sdcard", 60000);
});

after(async () => {
  if (f) await f.close();
});

// A click on the list's empty space below the rows.
async function focusPane(side) {
  await page.click("#pane-" + side + " .list", { position: { x: 5, y: 380 } });
  await page.keyboard.press("Escape");
}

async function clickRow(side, name, modifiers) {
  await page.click("#pane-" + side + " .row[data-name='" + name + "'] .date", { modifiers });
}

async function selectionRange() {
  return page.evaluate(() => {
    const i = document.getElementById("dialog-input");
    return [i.selectionStart, i.selectionEnd];
  });
}

test("the keyboard table", async () => {
  await typePath(page, "pc", dl);
  await page.click("#pane-pc .hidden-toggle");
  await focusPane("pc");
  const view = await rowNames(page, "pc");
  assert.deepEqual(view, ["Outer", "Target", ".bashrc", "notes.txt", "photo.jpg", "trash-me.txt"]);
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await selectedNames(page, "pc"), ["Outer"]);
  await page.keyboard.press("Shift+ArrowDown");
  await page.keyboard.press("Shift+ArrowDown");
  assert.deepEqual(await selectedNames(page, "pc"), ["Outer", "Target", ".bashrc"]);
  await page.keyboard.press("ArrowUp");
  assert.deepEqual(await selectedNames(page, "pc"), ["Target"]);
  await page.keyboard.press("Control+a");
  assert.deepEqual(await selectedNames(page, "pc"), view);
  await page.keyboard.press("Escape");
  assert.deepEqual(await selectedNames(page, "pc"), []);

  await clickRow("pc", "photo.jpg");
  await page.keyboard.press("F2");
  assert.equal(await page.inputValue("#dialog-input"), "photo.jpg");
  assert.deepEqual(await selectionRange(), [0, 5]);
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#dialog"), true);
  await clickRow("pc", ".bashrc");
  await page.keyboard.press("F2");
  assert.deepEqual(await selectionRange(), [0, 7]);
  await page.keyboard.press("Escape");

  await page.keyboard.press("Delete");
  assert.equal(await page.textContent("#dialog-title"), "移到回收站？");
  assert.equal(await page.textContent("#dialog-text"), "「.bashrc」会被移到回收站，需要时可以从回收站还原。");
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#dialog"), true);
  assert.ok(existsSync(join(dl, ".bashrc")));

  // Tab makes the other pane active and focuses its list.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.closest(".pane").id), "pane-phone");
  assert.equal(await page.evaluate(() => document.getElementById("pane-phone").classList.contains("active")), true);
  await page.click("#pane-pc .hidden-toggle");
});

test("a name with a forbidden character is refused with the name check's toast", async () => {
  await focusPane("pc");
  const before = wire.callsOf("local_mkdir").length;
  await page.keyboard.press("Control+Shift+N");
  assert.equal(await page.textContent("#dialog-title"), "新建文件夹");
  assert.equal(await page.inputValue("#dialog-input"), "新建文件夹");
  await page.fill("#dialog-input", "a:b");
  await page.keyboard.press("Enter");
  await waitToast(page, "名称不能包含 \\ / : * ? \" < > |");
  assert.equal(wire.callsOf("local_mkdir").length, before);
  // A good name is made and selected.
  await page.keyboard.press("Control+Shift+N");
  await page.fill("#dialog-input", "Fresh");
  await page.keyboard.press("Enter");
  await waitFor("the new folder selected", async () => (await selectedNames(page, "pc")).join() === "Fresh");
  assert.ok(existsSync(join(dl, "Fresh")));
});

test("a PC folder pasted into its own sub-folder is refused and nothing is called", async () => {
  await focusPane("pc");
  await clickRow("pc", "Outer");
  await page.keyboard.press("Control+c");
  await page.dblclick("#pane-pc .row[data-name='Outer'] .name");
  await waitPath(page, "pc", dl + "/Outer");
  await page.dblclick("#pane-pc .row[data-name='Inner'] .name");
  await waitPath(page, "pc", dl + "/Outer/Inner");
  const before = wire.callsOf("local_paste").length + wire.callsOf("queue_add").length;
  await page.keyboard.press("Control+v");
  await waitToast(page, "不能放进它自己里面");
  assert.equal(wire.callsOf("local_paste").length + wire.callsOf("queue_add").length, before);
  await typePath(page, "pc", dl);
});

test("a PC delete goes to the Trash, a phone delete removes the phone's file", async () => {
  await focusPane("pc");
  await clickRow("pc", "trash-me.txt");
  await page.keyboard.press("Delete");
  await page.click("#dialog-ok");
  await waitFor("the file in the Trash", () => existsSync(join(f.place.trash, "trash-me.txt")));
  assert.equal(existsSync(join(dl, "trash-me.txt")), false);
  await waitFor("the row gone", async () => !(await rowNames(page, "pc")).includes("trash-me.txt"));

  await typePath(page, "phone", "/sdcard/Download");
  await focusPane("phone");
  await clickRow("phone", "gone.txt");
  await page.keyboard.press("Delete");
  assert.equal(await page.textContent("#dialog-title"), "永久删除？");
  assert.equal(await page.textContent("#dialog-text"), "「gone.txt」会从手机上永久删除，无法恢复。");
  assert.equal(await page.textContent("#dialog-ok"), "删除");
  await page.click("#dialog-ok");
  await waitFor("the phone's file gone", () => !existsSync(join(phoneRoot, "sdcard", "Download", "gone.txt")));
  const call = await wire.waitForCall("phone_fs", (c) => c.args.op === "delete");
  assert.deepEqual(call.args.args, { paths: ["/sdcard/Download/gone.txt"] });
});

test("a same-side phone paste is the phone's copy", async () => {
  await typePath(page, "phone", "/sdcard/Download");
  await focusPane("phone");
  await clickRow("phone", "p1.txt");
  await page.keyboard.press("Control+c");
  await typePath(page, "phone", "/sdcard/Docs");
  await focusPane("phone");
  await page.keyboard.press("Control+v");
  const call = await wire.waitForCall("phone_fs", (c) => c.args.op === "copy", { replied: true });
  assert.deepEqual(call.args.args, { paths: ["/sdcard/Download/p1.txt"], dir: "/sdcard/Docs" });
  await waitFor("the copy on the phone", () => existsSync(join(phoneRoot, "sdcard", "Docs", "p1.txt")));
  await waitFor("the copy listed", async () => (await rowNames(page, "phone")).includes("p1.txt"));
});

test("a cut pasted across sides is a moving job and clears the clip; a copy's clip pastes again", async () => {
  await typePath(page, "phone", "/sdcard/Download");
  await typePath(page, "pc", dl + "/Target");
  await focusPane("phone");
  await clickRow("phone", "p2.txt");
  await page.keyboard.press("Control+x");
  await waitToast(page, "已剪切 1 项，到目标文件夹按 Ctrl+V");
  assert.equal(await page.evaluate(() => document.querySelector("#pane-phone .row[data-name='p2.txt']").classList.contains("cut")), true);
  const before = wire.callsOf("queue_add").length;
  await focusPane("pc");
  await page.keyboard.press("Control+v");
  const call = await wire.waitForCall("queue_add", () => true, { after: wire.seq() - 1 });
  assert.deepEqual(call.args.job, { dir: "down", peer: call.args.job.peer, paths: ["/sdcard/Download/p2.txt"], dest: dl + "/Target", mv: true });
  await waitFor("the moved file", () => existsSync(join(dl, "Target", "p2.txt")) && !existsSync(join(phoneRoot, "sdcard", "Download", "p2.txt")));
  // The clip is gone: the menu offers a bare paste.
  await page.click("#pane-pc .list", { button: "right", position: { x: 5, y: 250 } });
  const labels = await page.$$eval("#menu .menu-label", (m) => m.map((x) => x.textContent));
  assert.ok(labels.includes("粘贴"), labels.join(","));
  await page.keyboard.press("Escape");
  await page.mouse.click(600, 5);

  await focusPane("phone");
  await clickRow("phone", "p1.txt");
  await page.keyboard.press("Control+c");
  await focusPane("pc");
  await page.keyboard.press("Control+v");
  await waitFor("a copying job", () => wire.callsOf("queue_add").length === before + 2);
  await waitFor("the copy's job done", () => existsSync(join(dl, "Target", "p1.txt")));
  await page.keyboard.press("Control+v");
  await waitFor("the clip pasted again", () => wire.callsOf("queue_add").length === before + 3);
  const again = wire.callsOf("queue_add")[before + 2].args.job;
  assert.equal(again.mv, false);
  assert.deepEqual(again.paths, ["/sdcard/Download/p1.txt"]);
  assert.ok(existsSync(join(phoneRoot, "sdcard", "Download", "p1.txt")));
});

async function centre(selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

test("phone files dragged onto a PC folder row go down into that folder", async () => {
  await typePath(page, "pc", dl);
  await typePath(page, "phone", "/sdcard/Docs");
  const from = await centre("#pane-phone .row[data-name='d.txt'] .name");
  const to = await centre("#pane-pc .row[data-name='Target'] .date");
  const before = wire.callsOf("queue_add").length;
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 10, from.y + 2, { steps: 2 });
  await page.mouse.move(to.x, to.y, { steps: 8 });
  const label = await page.textContent("#ghost");
  assert.equal(label, "d.txt → 保存到电脑 Target");
  await page.mouse.up();
  await waitFor("the job", () => wire.callsOf("queue_add").length === before + 1);
  const job = wire.callsOf("queue_add")[before].args.job;
  assert.equal(job.dir, "down");
  assert.equal(job.dest, dl + "/Target");
  assert.deepEqual(job.paths, ["/sdcard/Docs/d.txt"]);
  await waitFor("the file in Target", () => existsSync(join(dl, "Target", "d.txt")));
});

test("a drop from another program onto the phone pane is an up job, and none during a drag out", async () => {
  await typePath(page, "phone", "/sdcard/Docs");
  const over = await centre("#pane-phone .list");
  const dropped = join(f.place.root, "elsewhere", "dropped.txt");
  wire.emit("window:drag-over", { position: over });
  await waitInPage(page, () => !document.querySelector("#pane-phone .drop-hint").hidden);
  assert.equal(await page.textContent("#pane-phone .drop-hint"), "松开发送到手机：/sdcard/Docs");
  wire.emit("window:drag-leave", {});
  await waitInPage(page, () => document.querySelector("#pane-phone .drop-hint").hidden);
  const before = wire.callsOf("queue_add").length;
  wire.emit("window:drop", { paths: [dropped], position: over });
  await waitFor("the up job", () => wire.callsOf("queue_add").length === before + 1);
  const job = wire.callsOf("queue_add")[before].args.job;
  assert.deepEqual({ dir: job.dir, paths: job.paths, dest: job.dest, mv: job.mv }, { dir: "up", paths: [dropped], dest: "/sdcard/Docs", mv: false });
  await waitFor("the file on the phone", () => existsSync(join(phoneRoot, "sdcard", "Docs", "dropped.txt")));

  // A drag out of the window: while the program's os_drag has not answered,
  // a drop is the page's own files coming back and is ignored.
  wire.keepReplies((c) => c.cmd === "os_drag");
  await typePath(page, "pc", dl);
  const from = await centre("#pane-pc .row[data-name='notes.txt'] .name");
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 10, from.y, { steps: 2 });
  await page.mouse.move(0, from.y, { steps: 6 });
  const drag = await wire.waitForCall("os_drag");
  assert.deepEqual(drag.args.paths, [dl + "/notes.txt"]);
  await page.mouse.up();
  wire.emit("window:drop", { paths: [join(f.place.root, "elsewhere", "second.txt")], position: over });
  await page.evaluate(() => window.zelto.invoke("get_state"));
  assert.equal(wire.callsOf("queue_add").length, before + 1);
  wire.letGo();
});

test("the transfer panel: progress, a cancel, and 清除已完成", async () => {
  await typePath(page, "phone", "/sdcard/Big");
  await typePath(page, "pc", dl);
  await focusPane("phone");
  await clickRow("phone", "slow.bin");
  await page.click("#pane-phone .selbar .send");
  await waitInPage(page, () => !document.getElementById("panel").hidden);
  await waitFor("the running job", async () => (await page.textContent("#panel-text")).startsWith("正在传输 · 剩余 1 项"));
  await page.click("#panel-bar");
  const row = "#panel-list .job:first-child";
  assert.equal(await page.textContent(row + " .job-name"), "slow.bin");
  assert.match(await page.textContent(row + " .job-line"), /^到电脑 /);
  // Progress while it runs: the item's percentage and bar, the amounts beside the bar.
  await waitFor("the running item's percentage", async () => /^\d+%$/.test(await page.textContent(row + " .job-state")));
  assert.equal(await page.$$eval(row + " .job-bar", (b) => b.length), 1);
  assert.match(await page.textContent("#panel-side"), /^[\d.]+ [KMG]?B \/ [\d.]+ [KMG]?B( · [\d.]+ [KMG]?B\/s)?$/);
  // The list writes sizes by the pages' one rule (300,000 bytes).
  assert.equal(await page.textContent("#pane-phone .row[data-name='slow.bin'] .size"), "293.0 KB");
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, "files-transfer-panel-" + scheme);
  }
  await page.emulateMedia({ colorScheme: "light" });
  assert.match(await page.evaluate(() => document.getElementById("panel-fill").style.width), /^[\d.]+%$/);
  assert.equal(await page.isVisible("#panel-spinner"), true);
  await page.click(row + " .job-act");
  await waitFor("the cancelled state", async () => (await page.textContent(row + " .job-state")) === "已取消");
  // The pointer leaves first: while it is on an element, its title is the page's own tooltip.
  await page.mouse.move(0, 300);
  assert.equal(await page.getAttribute(row + " .job-act", "title"), "移除");
  await page.click("#panel-clear");
  await waitInPage(page, () => document.getElementById("panel").hidden);
});

test("names from the phone stay text in the list and the transfer panel", async () => {
  await typePath(page, "phone", "/sdcard/Evil");
  assert.deepEqual(await rowNames(page, "phone"), [HOSTILE]);
  assert.equal(await page.$$eval("#pane-phone .row .name img", (i) => i.length), 0);
  // The name comes back from the program in the transfer panel, still as text.
  await typePath(page, "pc", dl);
  await focusPane("phone");
  await clickRow("phone", HOSTILE);
  await page.click("#pane-phone .selbar .send");
  await waitInPage(page, () => !document.getElementById("panel").hidden);
  await page.click("#panel-bar");
  await waitFor("the job's name", async () =>
    page.evaluate((n) => Array.from(document.querySelectorAll("#panel-list .job-name")).some((l) => l.textContent === n), HOSTILE));
  assert.equal(await page.$$eval("#panel-list img", (i) => i.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(f.problems, []);
});

test("an error text from the phone stays text in the pane and in a toast", async () => {
  const markupIn = (selector) => page.$$eval(selector, (all) => all.reduce((n, e) => n + e.querySelectorAll("*").length, 0));
  // A listing the phone refuses: the pane shows its text.
  await typePath(page, "phone", "/sdcard/Broken");
  await waitInPage(page, () => document.querySelector("#pane-phone .error-text") !== null);
  assert.equal(await page.textContent("#pane-phone .status-title"), "无法打开");
  const shown = await page.textContent("#pane-phone .error-text");
  assert.ok(shown.includes(HOSTILE_ERROR), shown);
  assert.equal(await markupIn("#pane-phone .error-text"), 0);
  assert.equal(await page.$$eval("#pane-phone img", (i) => i.length), 0);

  // A folder the phone refuses to make: the error toast shows its text.
  await typePath(page, "phone", "/sdcard");
  await focusPane("phone");
  await page.keyboard.press("Control+Shift+N");
  await page.fill("#dialog-input", "Broken");
  await page.keyboard.press("Enter");
  await waitFor("the error toast", async () =>
    page.evaluate((t) => Array.from(document.querySelectorAll("#toasts .toast.error")).some((e) => e.textContent.includes(t)), HOSTILE_ERROR));
  assert.equal(await markupIn("#toasts .toast"), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(f.problems, []);
});
