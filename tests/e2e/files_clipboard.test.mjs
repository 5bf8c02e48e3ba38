// The file manager and other programs' clipboard on a private X server, with
// xclip as the other program: the page's copy is a file list others read,
// files another program copied win over the page's clip, the page's own copy
// pastes its clip, and a phone folder stays a clip of this window only.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import {
  makeFilesPlace, openFiles, pairPhone, servePhone, write, waitFor, waitPath, waitToast,
} from "./files_support.mjs";
import { startXvfb, startBus, xclipOut as desktopClipOut, xclipIn as desktopClipIn } from "./support/desktop.mjs";

let xvfb, bus, f, page, wire, dl, holder;

function xclipOut(target) {
  return desktopClipOut(xvfb.display, target);
}

// xclip owning the clipboard with a file list until it is ended.
function xclipIn(uris) {
  return desktopClipIn(xvfb.display, join(f.place.root, "uris.txt"), uris.join("\r\n") + "\r\n", "text/uri-list");
}

before(async () => {
  xvfb = await startXvfb();
  const place = makeFilesPlace();
  bus = await startBus(place.env);
  Object.assign(place.env, { DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address });
  dl = join(place.home, "Downloads");
  write(join(dl, "one.txt"), "one");
  write(join(dl, "two.txt"), "two");
  write(join(dl, "Into", "here.txt"), "h");
  write(join(place.root, "other", "from-other.txt"), "other");
  const phoneRoot = join(place.root, "phone");
  write(join(phoneRoot, "sdcard", "Album", "a.jpg"), "a");
  f = await openFiles(place);
  page = f.page;
  wire = f.wire;
  const id = await pairPhone(f, "Phone A");
  servePhone(f, id, phoneRoot);
  await waitPath(page, "phone", "/sdcard", 60000);
});

after(async () => {
  if (holder) holder.kill();
  if (f) await f.close();
  if (bus) bus.child.kill();
  if (xvfb) xvfb.child.kill();
});

async function focusPane(side) {
  await page.click("#pane-" + side + " .list", { position: { x: 5, y: 5 } });
  await page.keyboard.press("Escape");
}

async function clickRow(side, name, modifiers) {
  await page.click("#pane-" + side + " .row[data-name='" + name + "'] .date", { modifiers });
}

test("Ctrl+C of two PC files is a file list other programs read", async () => {
  await focusPane("pc");
  await clickRow("pc", "one.txt");
  await clickRow("pc", "two.txt", ["Control"]);
  await page.keyboard.press("Control+c");
  await waitToast(page, "已复制 2 项，可粘贴到本窗口或其他应用");
  const want = "file://" + join(dl, "one.txt") + "\r\nfile://" + join(dl, "two.txt") + "\r\n";
  await waitFor("the uri list", async () => (await xclipOut("text/uri-list")) === want);
});

test("files another program copied win over the page's clip; after the page's own copy its clip is pasted", async () => {
  // The page's clip holds one.txt; then xclip puts another file.
  await focusPane("pc");
  await clickRow("pc", "one.txt");
  await page.keyboard.press("Control+c");
  await waitToast(page, "已复制 1 项，可粘贴到本窗口或其他应用");
  const other = join(f.place.root, "other", "from-other.txt");
  holder = xclipIn(["file://" + other]);
  await waitFor("xclip owning the clipboard", async () => (await xclipOut("text/uri-list")) === "file://" + other + "\r\n");
  await page.dblclick("#pane-pc .row[data-name='Into'] .name");
  await waitPath(page, "pc", dl + "/Into");
  await focusPane("pc");
  // The program notices the new owner on its own time; then one Ctrl+V.
  const copied = wire.callsOf("os_copy").filter((c) => c.reply && "value" in c.reply).pop();
  const since = copied.reply.value;
  await waitFor("the other program's files seen", async () => {
    const seen = await page.evaluate((s) => window.zelto.invoke("os_clip_files", { since: s }), since);
    return Array.isArray(seen) && seen.length === 1;
  });
  const pastes = wire.callsOf("local_paste").length;
  await page.keyboard.press("Control+v");
  await waitFor("the other program's file pasted", () => existsSync(join(dl, "Into", "from-other.txt")));
  assert.deepEqual(wire.callsOf("local_paste")[pastes].args, { paths: [other], dir: dl + "/Into", mv: false });
  assert.equal(existsSync(join(dl, "Into", "one.txt")), false);
  holder.kill();
  holder = null;

  // The page copies again: its own clip is pasted, not xclip's old file.
  await typeUp();
  await focusPane("pc");
  await clickRow("pc", "two.txt");
  await page.keyboard.press("Control+c");
  await waitToast(page, "已复制 1 项，可粘贴到本窗口或其他应用");
  await page.dblclick("#pane-pc .row[data-name='Into'] .name");
  await waitPath(page, "pc", dl + "/Into");
  await focusPane("pc");
  const before = wire.callsOf("local_paste").length;
  await page.keyboard.press("Control+v");
  await waitFor("the page's clip pasted", () => existsSync(join(dl, "Into", "two.txt")));
  assert.deepEqual(wire.callsOf("local_paste")[before].args, { paths: [dl + "/two.txt"], dir: dl + "/Into", mv: false });
});

async function typeUp() {
  await focusPane("pc");
  await page.keyboard.press("Backspace");
  await waitPath(page, "pc", dl);
}

test("a copied phone folder is kept for this window only", async () => {
  await focusPane("phone");
  await clickRow("phone", "Album");
  const copies = wire.callsOf("os_copy").length;
  await page.keyboard.press("Control+c");
  await waitToast(page, "已复制，可在本窗口粘贴（手机上的文件夹不能直接粘贴到其他应用）");
  assert.equal(wire.callsOf("os_copy").length, copies);
  await focusPane("pc");
  const before = wire.callsOf("queue_add").length;
  await page.keyboard.press("Control+v");
  await waitFor("the down job", () => wire.callsOf("queue_add").length === before + 1);
  const job = wire.callsOf("queue_add")[before].args.job;
  assert.deepEqual({ dir: job.dir, paths: job.paths, dest: job.dest, mv: job.mv }, { dir: "down", paths: ["/sdcard/Album"], dest: dl + "/Into", mv: false });
  await waitFor("the folder on the PC", () => existsSync(join(dl, "Into", "Album", "a.jpg")));
  assert.deepEqual(f.problems, []);
});
