// The file manager's panes against the program with two serving test phones
// and a browsing-only device: start, the choice of phone, listings that come
// late, the view, navigation, favourites per phone and thumbnails.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  makeFilesPlace, openFiles, pairPhone, servePhone, write, rowNames, selectedNames, waitFor, waitPath,
  waitInPage, crumbPath, typePath,
} from "./files_support.mjs";

let f, page, wire, ids;
const JPEGS = 14;

before(async () => {
  const place = makeFilesPlace();
  const dl = join(place.home, "Downloads");
  for (const n of ["img10.jpg", "img2.jpg", "Zeta.txt", "alpha.txt"]) write(join(dl, n), "pc " + n);
  write(join(dl, "Sub", "inner.txt"), "inner");
  mkdirSync(join(dl, "beta"));
  const a = join(place.root, "phone-a");
  const b = join(place.root, "phone-b");
  const t = join(place.root, "tablet");
  write(join(a, "sdcard", "DCIM", ".thumbnails", "x.jpg"), "t");
  write(join(a, "sdcard", "DCIM", "dcim_backup", "old.jpg"), "o");
  write(join(a, "sdcard", "DCIM", "Camera", "c.jpg"), "c");
  write(join(a, "sdcard", "Slow", "s.txt"), "s");
  write(join(a, "sdcard", "Fast", "fast.txt"), "f");
  for (let i = 0; i < JPEGS; i++) write(join(a, "sdcard", "Pictures", "many", "p" + i + ".jpg"), "jpeg " + i);
  write(join(b, "sdcard", "DCIM", "Camera", "b.jpg"), "b");
  write(join(t, "sdcard", "x.txt"), "x");
  f = await openFiles(place);
  page = f.page;
  wire = f.wire;
  const idA = await pairPhone(f, "Phone A");
  const idB = await pairPhone(f, "Phone B");
  const idT = await pairPhone(f, "Tablet", { app: "Quillfen" });
  servePhone(f, idA, a);
  servePhone(f, idB, b);
  servePhone(f, idT, t);
  await waitInPage(page, () => document.querySelectorAll("#pane-phone select.phone-choice option").length === 2, null, 60000);
  ids = await page.evaluate(() => Object.fromEntries(
    Array.from(document.querySelectorAll("#pane-phone select.phone-choice option")).map((o) => [o.textContent, o.value])));
  await waitPath(page, "phone", "/sdcard");
});

after(async () => {
  if (f) await f.close();
});

async function choosePhone(name) {
  await page.selectOption("#pane-phone select.phone-choice", ids[name]);
  await waitInPage(page, () => !document.querySelector("#pane-phone .status .loading"));
}


test("the PC pane starts at 下载 and the drop-down lists the two phones, not the browsing device", async () => {
  assert.equal(await crumbPath(page, "pc"), join(f.place.home, "Downloads"));
  const chips = await page.$$eval("#pane-pc .chip", (c) => c.map((x) => x.textContent));
  assert.ok(chips.includes("下载") && chips.includes("文档"), chips.join(","));
  const options = await page.$$eval("#pane-phone select.phone-choice option", (o) => o.map((x) => x.textContent));
  assert.deepEqual(options.sort(), ["Phone A", "Phone B"]);
  assert.deepEqual(await page.$$eval("#layouts button", (b) => b.map((x) => x.textContent)), ["双栏", "电脑", "手机"]);
});

test("folders first, names compared by their numbers, and the size column turns around", async () => {
  assert.deepEqual(await rowNames(page, "pc"), ["beta", "Sub", "alpha.txt", "img2.jpg", "img10.jpg", "Zeta.txt"]);
  await page.click("#pane-pc .col-n");
  assert.deepEqual(await rowNames(page, "pc"), ["Sub", "beta", "Zeta.txt", "img10.jpg", "img2.jpg", "alpha.txt"]);
  assert.equal(await page.textContent("#pane-pc .col-n"), "名称 ▼");
  await page.click("#pane-pc .col-s");
  const bySize = await rowNames(page, "pc");
  assert.deepEqual(bySize.slice(0, 2).sort(), ["Sub", "beta"]);
  assert.equal(await page.textContent("#pane-pc .col-s"), "大小 ▼");
  await page.click("#pane-pc .col-n");
  assert.equal(await page.textContent("#pane-pc .col-n"), "名称 ▲");
});

test("up from a PC folder selects the folder it came from; the footer counts the selection", async () => {
  const downloads = join(f.place.home, "Downloads");
  await page.dblclick("#pane-pc .row[data-name='Sub'] .name");
  await waitPath(page, "pc", downloads + "/Sub");
  assert.deepEqual(await rowNames(page, "pc"), ["inner.txt"]);
  await page.click("#pane-pc .list", { position: { x: 5, y: 200 } });
  await page.keyboard.press("Backspace");
  await waitPath(page, "pc", downloads);
  assert.deepEqual(await selectedNames(page, "pc"), ["Sub"]);
  assert.equal(await page.textContent("#pane-pc .count"), "已选 1 / 6 项");
  await page.keyboard.press("Alt+ArrowLeft");
  await waitPath(page, "pc", downloads + "/Sub");
  await page.keyboard.press("Alt+ArrowRight");
  await waitPath(page, "pc", downloads);
});

test("a hidden phone folder shows only when asked for, and the filter ignores case", async () => {
  await choosePhone("Phone A");
  await waitPath(page, "phone", "/sdcard");
  await page.dblclick("#pane-phone .row[data-name='DCIM'] .name");
  await waitPath(page, "phone", "/sdcard/DCIM");
  assert.deepEqual(await rowNames(page, "phone"), ["Camera", "dcim_backup"]);
  await page.click("#pane-phone .hidden-toggle");
  assert.deepEqual(await rowNames(page, "phone"), [".thumbnails", "Camera", "dcim_backup"]);
  await page.click("#pane-phone .hidden-toggle");
  await page.fill("#pane-phone .filter", "DCIM");
  assert.deepEqual(await rowNames(page, "phone"), ["dcim_backup"]);
  await page.fill("#pane-phone .filter", "nothing here");
  assert.equal(await page.textContent("#pane-phone .status-title"), "没有匹配的项目");
  await page.fill("#pane-phone .filter", "");
  assert.match(await page.textContent("#pane-phone .free"), /^可用 953\.7 MB \/ 59\.60 GB$/);
});

test("a listing that answers after a newer one was opened is dropped", async () => {
  await typePath(page, "phone", "/sdcard");
  wire.keepReplies((c) => c.cmd === "phone_list" && c.args.path === "/sdcard/Slow");
  await page.dblclick("#pane-phone .row[data-name='Slow'] .name");
  await waitFor("the slow listing's reply", () => wire.keptCount() === 1);
  await typePath(page, "phone", "/sdcard/Fast");
  assert.deepEqual(await rowNames(page, "phone"), ["fast.txt"]);
  wire.letGo();
  await wire.waitForCall("phone_list", (c) => c.args.path === "/sdcard/Slow", { replied: true });
  // A round trip later the late answer has been read and dropped.
  await page.evaluate(() => window.zelto.invoke("get_state"));
  assert.deepEqual(await rowNames(page, "phone"), ["fast.txt"]);
  assert.equal(await crumbPath(page, "phone"), "/sdcard/Fast");
});

test("a favourite belongs to its phone, and switching phones keeps a folder on the same volume path", async () => {
  await choosePhone("Phone A");
  await typePath(page, "phone", "/sdcard/DCIM");
  await page.click("#pane-phone .star");
  await waitFor("the star chip", async () => (await page.$$eval("#pane-phone .chip.fav", (c) => c.map((x) => x.textContent))).includes("★ DCIM"));
  const stored = await page.evaluate((id) => localStorage.getItem("fm.fav.phone." + id), ids["Phone A"]);
  assert.deepEqual(JSON.parse(stored), [{ name: "DCIM", path: "/sdcard/DCIM" }]);

  await choosePhone("Phone B");
  await waitPath(page, "phone", "/sdcard/DCIM");
  assert.deepEqual(await rowNames(page, "phone"), ["Camera"]);
  assert.deepEqual(await page.$$eval("#pane-phone .chip.fav", (c) => c.length), 0);

  // A folder outside every volume is not kept: the new phone opens at home.
  await typePath(page, "phone", "/");
  await choosePhone("Phone A");
  await waitPath(page, "phone", "/sdcard");
  assert.ok((await page.$$eval("#pane-phone .chip.fav", (c) => c.map((x) => x.textContent))).includes("★ DCIM"));
});

test("thumbnails: four at a time, each row asked once, kept for the next drawing", async () => {
  await choosePhone("Phone A");
  await waitPath(page, "phone", "/sdcard");
  wire.keepReplies((c) => c.cmd === "phone_thumb");
  const before = wire.callsOf("phone_thumb").length;
  await typePath(page, "phone", "/sdcard/Pictures/many");
  await waitFor("four thumbnail calls", () => wire.callsOf("phone_thumb").length - before === 4);
  // Nothing more goes out while four wait: a listing round trip later still four.
  await page.evaluate(() => window.zelto.invoke("phone_list", { peer: "none", path: "/" }).catch(() => null));
  assert.equal(wire.callsOf("phone_thumb").length - before, 4);
  const asked = new Set(wire.callsOf("phone_thumb").slice(before).map((c) => c.args.path));
  for (const c of wire.callsOf("phone_thumb").slice(before)) assert.equal(c.args.px, 96);
  wire.letGo();
  // The list is short enough to be within 200 px of view: every row is asked.
  await waitFor("every row's thumbnail", () => wire.callsOf("phone_thumb").filter((c) => c.reply).length - before === JPEGS, 60000);
  const calls = wire.callsOf("phone_thumb").slice(before);
  assert.equal(new Set(calls.map((c) => c.args.path)).size, JPEGS);
  assert.ok(asked.size === 4);
  await waitInPage(page, (n) => document.querySelectorAll("#pane-phone .row img.thumb").length === n, JPEGS);
  const src = await page.getAttribute("#pane-phone .row img.thumb", "src");
  assert.match(src, /^data:image\/jpeg;base64,/);
  // Drawn again from the cache without asking.
  await page.keyboard.press("F5");
  await waitInPage(page, (n) => document.querySelectorAll("#pane-phone .row img.thumb").length === n, JPEGS);
  assert.equal(wire.callsOf("phone_thumb").length - before, JPEGS);
  const phoneA = f.phones[0].lines.filter((l) => l.startsWith("fs thumb "));
  assert.equal(phoneA.length, new Set(phoneA).size, phoneA.join("\n"));
});

test("a layout is kept and a single pane becomes the active one", async () => {
  await page.click("#layouts button[data-layout='phone']");
  assert.equal(await page.evaluate(() => localStorage.getItem("fm.layout")), "phone");
  assert.equal(await page.isHidden("#pane-pc"), true);
  assert.equal(await page.evaluate(() => document.getElementById("pane-phone").classList.contains("active")), true);
  await page.reload();
  await waitPath(page, "phone", "/sdcard");
  assert.equal(await page.isHidden("#pane-pc"), true);
  await page.click("#layouts button[data-layout='both']");
  assert.equal(await page.isVisible("#pane-pc"), true);
  assert.deepEqual(f.problems, []);
});
