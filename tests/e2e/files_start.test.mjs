// The file manager's start without a downloads folder and without phones:
// the PC pane opens at home, the phone pane says no phone is paired, and the
// drive list and the stored values that do not parse behave.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makeFilesPlace, openFiles, pcPath, rowNames, waitPath, waitInPage } from "./files_support.mjs";

let f, page;

before(async () => {
  const place = makeFilesPlace({ downloads: false });
  f = await openFiles(place);
  page = f.page;
});

after(async () => {
  if (f) await f.close();
});

test("without 下载 the PC pane starts at home", async () => {
  await waitPath(page, "pc", pcPath(f.place.home));
  const chips = await page.$$eval("#pane-pc .chip", (c) => c.map((x) => x.textContent));
  assert.ok(!chips.includes("下载"), chips.join(","));
  assert.ok(chips.includes("文档"), chips.join(","));
});

test("without a phone the pane says so and offers nothing", async () => {
  assert.equal(await page.textContent("#pane-phone .status-title"), "手机未连接");
  assert.equal(await page.textContent("#pane-phone .status-text"), "还没有配对的手机。在主窗口点「添加设备」。");
  assert.equal(await page.textContent("#pane-phone .pane-name"), "手机");
  assert.equal(await page.textContent("#pane-phone .count"), "");
  assert.equal(await page.$$eval("#pane-phone .chip", (c) => c.length), 0);
  // Sending from the PC without a phone.
  await page.click("#pane-pc .row[data-name='Documents'] .date");
  assert.equal(await page.getAttribute("#pane-pc .selbar .send", "title"), "手机不可用");
  assert.equal(await page.isDisabled("#pane-pc .selbar .send"), true);
});

test("up from a drive root shows the drive list, where the root is selected", async () => {
  await page.evaluate(() => document.querySelector("#pane-pc .crumbs").click());
  await page.fill("#pane-pc .crumb-edit", "C:\\");
  await page.press("#pane-pc .crumb-edit", "Enter");
  await waitPath(page, "pc", "C:\\");
  await page.click("#pane-pc .list", { position: { x: 5, y: 300 } });
  await page.keyboard.press("Alt+ArrowUp");
  await waitPath(page, "pc", "");
  assert.deepEqual(await rowNames(page, "pc"), ["C:"]);
  assert.equal(await page.getAttribute("#pane-pc .row.selected", "data-name"), "C:\\");
  // No selection bar and no sending in the drive list.
  assert.equal(await page.isHidden("#pane-pc .selbar"), true);
  assert.equal(await page.isDisabled("#pane-pc .nav-btn[title^='上一级']"), true);
});

test("stored values that do not parse count as empty", async () => {
  await page.evaluate(() => {
    localStorage.setItem("fm.fav.pc", "{not json");
    localStorage.setItem("fm.order.pc", "\"a string\"");
    localStorage.setItem("fm.hidden.pc", "[1,");
    localStorage.setItem("fm.layout", "sideways");
  });
  await page.reload();
  await waitPath(page, "pc", pcPath(f.place.home));
  await waitInPage(page, () => document.querySelectorAll("#pane-pc .chip").length > 0);
  const chips = await page.$$eval("#pane-pc .chip", (c) => c.map((x) => x.textContent));
  assert.ok(chips.includes("文档") && chips.includes("C:"), chips.join(","));
  assert.equal(await page.isVisible("#pane-phone"), true);
  assert.equal(await page.isVisible("#pane-pc"), true);
  assert.deepEqual(f.problems, []);
});
