// The file manager's start without a downloads folder and without phones:
// the PC pane opens at home, the phone pane says no phone is paired, the PC
// pane speaks host paths (breadcrumbs, places, typed paths, drops, favourites
// stored in the drive form), stored values that do not parse behave, the
// PC's places that answer late hold up nothing else, and a place that does
// not answer says so while the others stay usable.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { shot } from "./harness.mjs";
import { makeFilesPlace, openFiles, waitFor, waitPath, waitInPage, waitToast } from "./files_support.mjs";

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
  await waitPath(page, "pc", f.place.home);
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

// The breadcrumb bar's empty part turns it into a text field.
async function typePath(text) {
  await page.evaluate(() => document.querySelector("#pane-pc .crumbs").click());
  await page.fill("#pane-pc .crumb-edit", text);
  await page.press("#pane-pc .crumb-edit", "Enter");
}

function crumbs() {
  return page.$$eval("#pane-pc .crumb", (c) => c.map((x) => [x.textContent, x.dataset.path]));
}

function chips() {
  return page.$$eval("#pane-pc .chip", (c) => c.map((x) => [x.textContent, x.dataset.path]));
}

test("the PC pane speaks host paths: breadcrumbs from /, places without drive letters", async () => {
  const home = f.place.home;
  await waitPath(page, "pc", home);
  const pieces = home.split("/").filter((p) => p !== "");
  const want = [["/", "/"]];
  pieces.forEach((p, i) => want.push([p, "/" + pieces.slice(0, i + 1).join("/")]));
  assert.deepEqual(await crumbs(), want);
  const row = await chips();
  assert.deepEqual(row.filter(([name]) => name === "文档" || name === "主文件夹" || name === "/"),
    [["文档", join(home, "Documents")], ["主文件夹", home], ["/", "/"]]);
  for (const [name, path] of row) {
    assert.ok(path.startsWith("/"), name + " " + path);
    assert.doesNotMatch(name, /^[A-Z]:/);
  }
  await shot(page, "files-pc-host-paths");
});

test("up climbs to / with the folder it came from selected, and stops there", async () => {
  await typePath(join(f.place.home, "Documents"));
  await waitPath(page, "pc", join(f.place.home, "Documents"));
  await page.click("#pane-pc .list", { position: { x: 5, y: 300 } });
  await page.keyboard.press("Alt+ArrowUp");
  await waitPath(page, "pc", f.place.home);
  assert.equal(await page.getAttribute("#pane-pc .row.selected", "data-name"), "Documents");
  const top = "/" + f.place.home.split("/").filter((p) => p !== "")[0];
  await typePath(top);
  await waitPath(page, "pc", top);
  await page.click("#pane-pc .list", { position: { x: 5, y: 300 } });
  await page.keyboard.press("Alt+ArrowUp");
  await waitPath(page, "pc", "/");
  assert.equal(await page.getAttribute("#pane-pc .row.selected", "data-name"), top.slice(1));
  assert.deepEqual(await crumbs(), [["/", "/"]]);
  assert.equal(await page.isDisabled("#pane-pc .nav-btn[title^='上一级']"), true);
});

test("typed paths: ~, relative and dotted paths open host folders, others fail as the program says", async () => {
  const home = f.place.home;
  const docs = join(home, "Documents");
  await typePath(home);
  await waitPath(page, "pc", home);
  const cases = [
    // [typed, the folder it opens]
    ["~/Documents/", docs],
    ["..", home],
    ["Documents/./../Documents", docs],
    ["~", home],
    ["  " + docs + "//  ", docs],
    ["/", "/"],
    ["~", home],
  ];
  for (const [typed, want] of cases) {
    await typePath(typed);
    await waitPath(page, "pc", want);
    assert.equal(await page.isVisible("#pane-pc .error-text"), false, typed);
  }
  // Windows-shaped text is a name in the current folder here, and there is none.
  for (const typed of ["C:\\", "missing"]) {
    await typePath(typed);
    await waitPath(page, "pc", join(home, typed));
    await waitInPage(page, () => document.querySelector("#pane-pc .error-text") !== null);
    assert.equal(await page.textContent("#pane-pc .status-title"), "无法打开");
    assert.equal(await page.textContent("#pane-pc .error-text"), "找不到这个位置");
    await typePath(home);
    await waitPath(page, "pc", home);
  }
});

test("a file dropped on the PC pane is copied into its folder by host paths", async () => {
  const home = f.place.home;
  await typePath(home);
  await waitPath(page, "pc", home);
  const file = join(f.place.root, "elsewhere", "拖进来.txt");
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, "dropped");
  const box = await page.locator("#pane-pc .list").boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  f.wire.emit("window:drag-over", { position: at });
  await waitInPage(page, () => !document.querySelector("#pane-pc .drop-hint").hidden);
  assert.equal(await page.textContent("#pane-pc .drop-hint"), "松开复制到：" + home);
  f.wire.emit("window:drop", { paths: [file], position: at });
  const paste = await f.wire.waitForCall("local_paste", () => true, { replied: true });
  assert.deepEqual(paste.args, { paths: [file], dir: home, mv: false });
  assert.ok("value" in paste.reply, JSON.stringify(paste.reply));
  assert.equal(readFileSync(join(home, "拖进来.txt"), "utf8"), "dropped");
  await waitInPage(page, () => document.querySelector("#pane-pc .row[data-name='拖进来.txt']") !== null);
});

test("favourites stored in the drive form are read once as host paths; those without a drive are dropped", async () => {
  const home = f.place.home;
  const driveForm = (p) => "C:" + p.replaceAll("/", "\\");
  await page.evaluate(([docs]) => {
    localStorage.setItem("fm.fav.pc", JSON.stringify([
      { name: "旧收藏", path: docs }, { name: "别的盘", path: "E:\\old" }, { name: "新的", path: "/tmp" },
    ]));
    localStorage.setItem("fm.order.pc", JSON.stringify([docs, "/"]));
  }, [driveForm(join(home, "Documents"))]);
  await page.reload();
  await waitPath(page, "pc", home);
  await waitInPage(page, () => document.querySelectorAll("#pane-pc .chip.fav").length === 2);
  const stored = await page.evaluate(() => [localStorage.getItem("fm.fav.pc"), localStorage.getItem("fm.order.pc")]);
  assert.deepEqual(JSON.parse(stored[0]), [{ name: "旧收藏", path: join(home, "Documents") }, { name: "新的", path: "/tmp" }]);
  assert.deepEqual(JSON.parse(stored[1]), [join(home, "Documents"), "/"]);
  const row = await chips();
  assert.deepEqual(row.slice(0, 2), [["★ 旧收藏", join(home, "Documents")], ["/", "/"]]);
  await page.click("#pane-pc .chip.fav[data-path='" + join(home, "Documents") + "']");
  await waitPath(page, "pc", join(home, "Documents"));
  assert.deepEqual(f.problems, []);
  await page.evaluate(() => {
    localStorage.removeItem("fm.fav.pc");
    localStorage.removeItem("fm.order.pc");
  });
});

test("stored values that do not parse count as empty", async () => {
  await page.evaluate(() => {
    localStorage.setItem("fm.fav.pc", "{not json");
    localStorage.setItem("fm.order.pc", "\"a string\"");
    localStorage.setItem("fm.hidden.pc", "[1,");
    localStorage.setItem("fm.layout", "sideways");
  });
  await page.reload();
  await waitPath(page, "pc", f.place.home);
  await waitInPage(page, () => document.querySelectorAll("#pane-pc .chip").length > 0);
  const chips = await page.$$eval("#pane-pc .chip", (c) => c.map((x) => x.textContent));
  assert.ok(chips.includes("文档") && chips.includes("/"), chips.join(","));
  assert.equal(await page.isVisible("#pane-phone"), true);
  assert.equal(await page.isVisible("#pane-pc"), true);
  assert.deepEqual(f.problems, []);
});

test("while the PC's places wait, the PC pane says it is loading and the rest of the page does not wait for them", async () => {
  const after = f.wire.seq();
  f.wire.keepReplies((c) => c.cmd === "local_places" && c.seq >= after);
  await page.reload();
  await f.wire.waitForCall("get_state", () => true, { replied: true, after });
  await f.wire.waitForCall("queue_state", () => true, { replied: true, after });
  await waitInPage(page, () => {
    const s = document.querySelector("#pane-pc .status .loading");
    return s !== null && s.textContent === "正在加载…";
  });
  assert.equal(f.wire.keptCount(), 1);
  assert.equal(await page.textContent("#pane-phone .status-title"), "手机未连接");
  await shot(page, "files-pc-places-waiting");
  f.wire.letGo();
  await waitPath(page, "pc", f.place.home);
  assert.deepEqual(f.problems, []);
});

test("a PC place that does not answer is marked, says so when opened, and the others stay usable", async () => {
  const home = f.place.home;
  const docs = join(home, "Documents");
  // The program's answer when 文档 lies on a mount that did not answer in time.
  f.wire.answer("local_places", {
    value: { home, places: [{ name: "文档", path: docs, unreachable: true }], drives: [{ name: "C:", path: "/" }] },
  });
  await page.reload();
  await waitPath(page, "pc", home);
  await waitInPage(page, () => document.querySelector("#pane-pc .chip.unreachable") !== null);
  assert.equal(await page.textContent("#pane-pc .chip.unreachable"), "文档（无法访问）");
  assert.equal(await page.getAttribute("#pane-pc .chip.unreachable", "title"), "无法访问「文档」：" + docs);
  // Opened, it says what the program said of it.
  f.wire.answer("local_list", { error: "无法访问「文档」：5 秒内没有响应" });
  await page.click("#pane-pc .chip.unreachable");
  await waitInPage(page, () => {
    const e = document.querySelector("#pane-pc .error-text");
    return e !== null && e.textContent === "无法访问「文档」：5 秒内没有响应";
  });
  await shot(page, "files-pc-place-not-answering");
  // The other places go on.
  f.wire.passThrough("local_list");
  await page.click("#pane-pc .chip[data-path='" + home + "']");
  await waitPath(page, "pc", home);
  await waitInPage(page, () => document.querySelector("#pane-pc .row[data-name='Documents']") !== null);
  f.wire.passThrough("local_places");
});

test("an operation on a PC folder that waits says what it waits for, and ends with the program's words", async () => {
  const home = f.place.home;
  await typePath(home);
  await waitPath(page, "pc", home);
  f.wire.hold("local_mkdir");
  await page.click("#pane-pc .list", { position: { x: 5, y: 300 } });
  await page.keyboard.press("Control+Shift+N");
  await page.fill("#dialog-input", "Waiting");
  await page.keyboard.press("Enter");
  await f.wire.waitForCall("local_mkdir");
  await waitToast(page, "正在新建文件夹，正在等待「主文件夹」响应…");
  assert.equal(await page.$$eval("#toasts .toast.waiting", (t) => t.length), 1);
  await shot(page, "files-pc-operation-waiting");
  const refused = "「主文件夹」没有响应，已有 40 项操作在等待它，请稍后再试";
  f.wire.release("local_mkdir", { error: refused });
  await waitToast(page, refused);
  await waitFor("the waiting toast gone", async () => (await page.$$eval("#toasts .toast.waiting", (t) => t.length)) === 0);
  f.wire.passThrough("local_mkdir");
});
