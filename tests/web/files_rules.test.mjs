// The file manager's page-free rules, imported from web/files/rules.js (and
// its dates from web/lib/format.js) the way the page imports them.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as format from "../../web/lib/format.js";
import * as rules from "../../web/files/rules.js";

const R = { ...format, ...rules };

test("sizes", () => {
  const cases = [
    [{ n: "a", s: 0 }, "pc", "0 B"],
    [{ n: "a", s: 1023 }, "pc", "1023 B"],
    [{ n: "a", s: 1024 }, "pc", "1.0 KB"],
    [{ n: "a", s: 1.5 * 1024 * 1024 }, "phone", "1.5 MB"],
    [{ n: "a", s: 2 * 1024 * 1024 * 1024 }, "pc", "2.00 GB"],
    [{ n: "a", s: 1024 * 1024 - 1 }, "pc", "1.0 MB"], // rounds to 1024.0 KB: the next unit
    [{ n: "a" }, "pc", "0 B"],
    [{ n: "dir", d: true, s: 7 }, "phone", "7 项"],
    [{ n: "dir", d: true, s: 7 }, "pc", ""],
  ];
  for (const [entry, side, want] of cases) assert.equal(R.sizeText(entry, side), want, JSON.stringify(entry));
});

test("dates in local time against now", () => {
  const now = new Date(2026, 11, 13, 15, 30).getTime();
  const cases = [
    [new Date(2026, 11, 13, 9, 5).getTime(), "今天 09:05"],
    [new Date(2026, 11, 12, 23, 59).getTime(), "昨天 23:59"],
    [new Date(2026, 2, 4, 7, 0).getTime(), "3月4日 07:00"],
    [new Date(2025, 11, 31, 18, 1).getTime(), "2025/12/31 18:01"],
    [new Date(2019, 0, 2, 0, 0).getTime(), "2019/01/02 00:00"],
    [undefined, ""],
    [0, ""],
  ];
  for (const [ms, want] of cases) assert.equal(R.formatDate(ms, now), want, String(ms));
  // Yesterday across a month's start.
  assert.equal(R.formatDate(new Date(2026, 10, 30, 8, 0).getTime(), new Date(2026, 11, 1, 8, 0).getTime()), "昨天 08:00");
});

function names(view) {
  return view.map((e) => e.n);
}

test("sort: folders first in both directions, numbers by value, case ignored, ties by name", () => {
  const entries = [
    { n: "img10.jpg", s: 5, m: 3 },
    { n: "IMG2.jpg", s: 5, m: 1 },
    { n: "b", d: true, s: 100, m: 9 },
    { n: "a", d: true, s: 1, m: 2 },
    { n: "big.bin", s: 900, m: 2 },
    { n: "zero.txt" },
  ];
  const cases = [
    ["n", 1, ["a", "b", "big.bin", "IMG2.jpg", "img10.jpg", "zero.txt"]],
    ["n", -1, ["b", "a", "zero.txt", "img10.jpg", "IMG2.jpg", "big.bin"]],
    ["s", 1, ["a", "b", "zero.txt", "IMG2.jpg", "img10.jpg", "big.bin"]],
    ["s", -1, ["b", "a", "big.bin", "img10.jpg", "IMG2.jpg", "zero.txt"]],
    ["m", 1, ["a", "b", "zero.txt", "IMG2.jpg", "big.bin", "img10.jpg"]],
  ];
  for (const [key, dir, want] of cases) {
    assert.deepEqual(names(R.viewOf(entries, { key, dir })), want, key + " " + dir);
  }
  assert.deepEqual(R.nextSort({ key: "n", dir: 1 }, "n"), { key: "n", dir: -1 });
  assert.deepEqual(R.nextSort({ key: "n", dir: 1 }, "s"), { key: "s", dir: -1 });
  assert.deepEqual(R.nextSort({ key: "m", dir: -1 }, "n"), { key: "n", dir: 1 });
});

test("view: hidden entries and the filter", () => {
  const entries = [{ n: ".thumbnails", d: true }, { n: "dcim", d: true }, { n: "secret", h: true }, { n: "DCIM-old.jpg" }];
  assert.deepEqual(names(R.viewOf(entries, {})), ["dcim", "DCIM-old.jpg"]);
  assert.deepEqual(names(R.viewOf(entries, { showHidden: true })), [".thumbnails", "dcim", "DCIM-old.jpg", "secret"]);
  assert.deepEqual(names(R.viewOf(entries, { filter: "DCIM" })), ["dcim", "DCIM-old.jpg"]);
  assert.deepEqual(names(R.viewOf(entries, { filter: "thumb" })), []);
  const labelled = [{ n: "a1", label: "System", d: true }, { n: "b2", label: "Data", d: true }];
  assert.deepEqual(names(R.viewOf(labelled, { filter: "data" })), ["b2"]);
});

test("icon kinds", () => {
  const cases = [
    [{ n: "x.jpg", d: true }, "folder"], [{ n: "A.JPG" }, "img"],
    [{ n: "v.ts" }, "vid"], [{ n: "s.opus" }, "aud"], [{ n: "a.tar.gz" }, "zip"], [{ n: "r.md" }, "doc"],
    [{ n: "x.xapk" }, "apk"], [{ n: "Makefile" }, "other"], [{ n: "a.exe" }, "other"],
  ];
  for (const [entry, want] of cases) assert.equal(R.kindOf(entry), want, entry.n);
});

test("parents and child paths", () => {
  const volumes = [{ name: "内部存储", path: "/storage/emulated/0" }, { name: "SD", path: "/storage/1A2B" }];
  const cases = [
    ["pc", "/", null], ["pc", "", null], ["pc", "/home", "/"], ["pc", "/home/me", "/home"], ["pc", "/home/me/", "/home"],
    ["pc", "/a b/c:d\\e", "/a b"], ["pc", "C:\\Users", null], ["pc", "home/me", null], ["phone", "/storage/emulated/0", null], ["phone", "/storage/1A2B", null],
    ["phone", "/storage/emulated/0/DCIM", "/storage/emulated/0"], ["phone", "/storage/1A2B/a/b", "/storage/1A2B/a"],
    ["phone", "/elsewhere/x", null], ["phone", "/storage/emulated/01", null],
  ];
  for (const [side, path, want] of cases) assert.equal(R.parentOf(side, path, volumes), want, side + " " + path);
  assert.equal(R.childPath("pc", "/", "home"), "/home");
  assert.equal(R.childPath("pc", "/home", "me"), "/home/me");
  assert.equal(R.childPath("pc", "/home/", "a\\b"), "/home/a\\b");
  assert.equal(R.childPath("phone", "/", "sdcard"), "/sdcard");
  assert.equal(R.childPath("phone", "/sdcard", "a.jpg"), "/sdcard/a.jpg");
  assert.equal(R.volumeOf("/storage/emulated/0/x", volumes).name, "内部存储");
  // The longest volume path wins.
  const nested = [{ name: "root", path: "/storage" }, { name: "SD", path: "/storage/1A2B" }];
  assert.equal(R.volumeOf("/storage/1A2B/x", nested).name, "SD");
});

test("breadcrumbs and the typed path", () => {
  assert.deepEqual(JSON.parse(JSON.stringify(R.crumbs("pc", "/home/me/a b", []))), [
    { label: "/", path: "/" }, { label: "home", path: "/home" }, { label: "me", path: "/home/me" },
    { label: "a b", path: "/home/me/a b" },
  ]);
  assert.deepEqual(JSON.parse(JSON.stringify(R.crumbs("pc", "/", []))), [{ label: "/", path: "/" }]);
  assert.deepEqual(JSON.parse(JSON.stringify(R.crumbs("pc", "/tmp//x/", []))), [
    { label: "/", path: "/" }, { label: "tmp", path: "/tmp" }, { label: "x", path: "/tmp/x" },
  ]);
  assert.deepEqual(JSON.parse(JSON.stringify(R.crumbs("pc", "", []))), []);
  const volumes = [{ name: "内部存储", path: "/storage/emulated/0" }];
  assert.deepEqual(JSON.parse(JSON.stringify(R.crumbs("phone", "/storage/emulated/0/DCIM/Camera", volumes))), [
    { label: "内部存储", path: "/storage/emulated/0" }, { label: "DCIM", path: "/storage/emulated/0/DCIM" },
    { label: "Camera", path: "/storage/emulated/0/DCIM/Camera" },
  ]);
  assert.deepEqual(JSON.parse(JSON.stringify(R.crumbs("phone", "/data/x", volumes))), [{ label: "/data/x", path: "/data/x" }]);
  assert.equal(R.typedPath("phone", "/sdcard/DCIM//", "/sdcard"), "/sdcard/DCIM");
  assert.equal(R.typedPath("phone", "///", "/sdcard"), "/");
  assert.equal(R.typedPath("phone", "/sdcard/", "/sdcard"), null);
});

test("typed PC paths", () => {
  const home = "/home/me";
  const cases = [
    // [typed, current folder, opens]
    ["  ", "/tmp", null],
    ["/tmp", "/tmp", null],
    ["/tmp/", "/tmp", null],
    ["/", "/tmp", "/"],
    ["///", "/tmp", "/"],
    ["  /usr/share/  ", "/tmp", "/usr/share"],
    ["//usr//share", "/tmp", "/usr/share"],
    ["/usr/./share/../lib", "/tmp", "/usr/lib"],
    ["/..", "/tmp", "/"],
    ["~", "/tmp", "/home/me"],
    ["~/Documents/", "/tmp", "/home/me/Documents"],
    ["~other", "/tmp", "/tmp/~other"],
    ["docs", "/home/me", "/home/me/docs"],
    ["..", "/home/me", "/home"],
    ["./a b", "/", "/a b"],
    ["C:\\Users", "/tmp", "/tmp/C:\\Users"],
  ];
  for (const [typed, current, want] of cases) assert.equal(R.typedPath("pc", typed, current, home), want, JSON.stringify(typed));
  // Without a home or a current folder there is nothing to start from.
  assert.equal(R.typedPath("pc", "~/x", "/tmp", ""), null);
  assert.equal(R.typedPath("pc", "x", null, home), null);
});

test("names: the check's toast and the preselected stem", () => {
  const toast = "名称不能包含 \\ / : * ? \" < > |";
  for (const bad of ["a:b", "a/b", "a\\b", "x*", "?", "say \"hi\"", "<", ">", "a|b"]) {
    assert.equal(R.nameProblem(bad), toast, bad);
  }
  assert.equal(R.nameProblem("新建文件夹"), null);
  assert.equal(R.nameProblem("a.b c"), null);
  assert.deepEqual(Array.from(R.renameRange("photo.jpg", false)), [0, 5]);
  assert.deepEqual(Array.from(R.renameRange(".bashrc", false)), [0, 7]);
  assert.deepEqual(Array.from(R.renameRange("a.tar.gz", false)), [0, 5]);
  assert.deepEqual(Array.from(R.renameRange("my.folder", true)), [0, 9]);
  assert.equal(R.deleteLabel(["a.jpg"]), "「a.jpg」");
  assert.equal(R.deleteLabel(["a.jpg", "b", "c"]), "「a.jpg」等 3 项");
});

test("places row: favourites first, hidden left out, stored order, new places after", () => {
  const roots = { home: "/sdcard", volumes: [{ name: "内部存储", path: "/sdcard" }, { name: "SD 卡", path: "/storage/SD" }] };
  const builtins = R.phonePlaces(roots);
  assert.deepEqual(builtins.map((p) => p.name),
    ["内部存储", "相机", "截图", "下载", "Zelto 接收", "文档", "图片", "微信", "SD 卡"]);
  assert.equal(builtins[4].path, "/sdcard/Download/Kelvornad");
  const favs = [{ name: "Camera", path: "/sdcard/DCIM/Camera" }, { name: "Mine", path: "/sdcard/Mine" }];
  const row = R.placesRow(favs, builtins, ["/sdcard/Pictures/WeiXin"], []);
  assert.deepEqual(row.map((c) => c.name), ["Camera", "Mine", "内部存储", "截图", "下载", "Zelto 接收", "文档", "图片", "SD 卡"]);
  assert.equal(row[0].fav, true);
  // An order stored before "SD 卡" existed: the ordered chips first, the new one after.
  const order = ["/sdcard/Download", "/sdcard", "/sdcard/Mine"];
  const ordered = R.placesRow([favs[1]], builtins.slice(0, 4), [], order).map((c) => c.name);
  assert.deepEqual(ordered, ["下载", "内部存储", "Mine", "相机", "截图"]);
  const withNew = R.placesRow([favs[1]], builtins, [], order).map((c) => c.name);
  assert.deepEqual(withNew.slice(0, 3), ["下载", "内部存储", "Mine"]);
  assert.equal(withNew[withNew.length - 1], "SD 卡");
  // The PC: known folders, home, then "/" (the drive's folder); no drive letters.
  assert.deepEqual(R.pcPlaces({ home: "/h", places: [{ name: "下载", path: "/h/Downloads" }], drives: [{ name: "C:", path: "/" }] }),
    [{ name: "下载", path: "/h/Downloads" }, { name: "主文件夹", path: "/h" }, { name: "/", path: "/" }]);
  assert.deepEqual(R.pcPlaces({ home: "", places: [], drives: [] }), []);
});

test("a PC place that did not answer stays in the row, marked, and names the place a path waits on", () => {
  const places = R.pcPlaces({
    home: "/h",
    places: [{ name: "文档", path: "/h/Documents", unreachable: true }, { name: "下载", path: "/h/Downloads" }],
    drives: [{ name: "C:", path: "/" }, { name: "D:", path: "/mnt/nas", unreachable: true }],
  });
  assert.deepEqual(places, [
    { name: "文档", path: "/h/Documents", unreachable: true },
    { name: "下载", path: "/h/Downloads" },
    { name: "主文件夹", path: "/h" },
    { name: "/", path: "/" },
    { name: "/mnt/nas", path: "/mnt/nas", unreachable: true },
  ]);
  const row = R.placesRow([], places, [], []);
  assert.deepEqual(row.filter((c) => c.unreachable).map((c) => c.name), ["文档", "/mnt/nas"]);
  // Only a literal true marks a place.
  assert.equal(R.pcPlaces({ places: [{ name: "图片", path: "/p", unreachable: "yes" }] })[0].unreachable, undefined);

  const cases = [
    ["/h/Documents/a/b.txt", "文档", "inside a known folder"],
    ["/h/Documents", "文档", "the folder itself"],
    ["/h/Documents2/x", "主文件夹", "a longer name is not inside it"],
    ["/h/x", "主文件夹", "the home"],
    ["/mnt/nas/share/f", "/mnt/nas", "a drive"],
    ["/srv/data/f", "/", "only the root holds it"],
  ];
  for (const [path, name, why] of cases) assert.equal(R.placeNameOf(path, places), name, why);
  // No places known yet: the name of the path's folder.
  assert.equal(R.placeNameOf("/mnt/x/new", []), "x");
});

test("a dragged place lands on the line nearest the pointer, and moving it keeps the rest in order", () => {
  // Two wrapped lines: chips 0-2 on the first (y 0-20), 3-4 on the second (y 26-46).
  const box = (left, width, top) => ({ left, right: left + width, top, bottom: top + 20 });
  const row = [box(0, 60, 0), box(66, 40, 0), box(112, 80, 0), box(0, 50, 26), box(56, 50, 26)];
  const cases = [
    [10, 10, 0, "left of the first chip's middle"],
    [40, 10, 1, "right of the first chip's middle"],
    [300, 10, 3, "past the first line's end: before the second line's first chip"],
    [10, 30, 3, "the second line's start"],
    [70, 36, 4, "before the last chip's middle"],
    [300, 36, 5, "past the last line's end: the row's end"],
    [40, -30, 1, "above the row: the first line"],
    [300, 90, 5, "below the row: the last line"],
    [70, 25, 4, "in the gap between lines, nearer the second"],
    [90, 21, 2, "in the gap between lines, nearer the first"],
  ];
  for (const [x, y, want, what] of cases) assert.equal(R.dropSlot(row, x, y), want, what);
  // A single line, with the pointer a little off it vertically.
  assert.equal(R.dropSlot(row.slice(0, 3), 100, 60), 2);
  assert.equal(R.dropSlot([], 5, 5), 0);

  const paths = ["a", "b", "c", "d", "e"];
  const moves = [
    [3, 0, ["d", "a", "b", "c", "e"]],
    [0, 5, ["b", "c", "d", "e", "a"]],
    [1, 4, ["a", "c", "d", "b", "e"]],
    [2, 2, paths], // dropped where it was
    [2, 3, paths], // just after itself
  ];
  for (const [from, slot, want] of moves) assert.deepEqual(R.movedOrder(paths, from, slot), want, from + " to " + slot);
});

test("PC paths stored in the drive form become host paths or are dropped", () => {
  const drives = [{ name: "C:", path: "/" }, { name: "D:", path: "/mnt/data" }];
  const cases = [
    ["C:\\tmp\\ux\\home", "/tmp/ux/home"],
    ["C:\\", "/"],
    ["c:", "/"],
    ["C:/tmp/x", "/tmp/x"],
    ["D:\\a\\.\\b\\..\\c", "/mnt/data/a/c"],
    ["D:\\..\\..\\etc", "/mnt/data/etc"],
    ["D:\\中文 名", "/mnt/data/中文 名"],
    ["E:\\x", null],
    ["C:x", null],
    ["\\\\server\\share", null],
    ["relative", null],
  ];
  for (const [stored, want] of cases) assert.equal(R.hostOfDrivePath(stored, drives), want, stored);

  const favs = [
    { name: "Work", path: "C:\\tmp\\work" },
    { name: "Kept", path: "/srv/kept" },
    { name: "Gone", path: "E:\\old" },
    { name: "Data", path: "D:\\" },
  ];
  const fav = R.hostStoredPaths(favs, drives);
  assert.equal(fav.changed, true);
  assert.deepEqual(fav.list, [
    { name: "Work", path: "/tmp/work" }, { name: "Kept", path: "/srv/kept" }, { name: "Data", path: "/mnt/data" },
  ]);
  const order = R.hostStoredPaths(["C:\\Users", "/srv", "Q:\\x"], drives);
  assert.deepEqual(order, { list: ["/Users", "/srv"], changed: true });
  // Host paths only: nothing to write back.
  const done = R.hostStoredPaths(fav.list, drives);
  assert.deepEqual(done, { list: fav.list, changed: false });
  assert.deepEqual(R.hostStoredPaths("not a list", drives), { list: [], changed: false });
});

test("stored values that do not parse count as empty", () => {
  assert.deepEqual(Array.from(R.parseStored("[1]", [])), [1]);
  for (const bad of [null, "", "{", "{\"a\":1}", "\"x\""]) assert.deepEqual(Array.from(R.parseStored(bad, [])), [], String(bad));
});

test("a folder inside its own source", () => {
  assert.equal(R.insideSources("/a/b", ["/a"], "pc"), true);
  assert.equal(R.insideSources("/a", ["/a"], "pc"), true);
  assert.equal(R.insideSources("/ab", ["/a"], "pc"), false);
  assert.equal(R.insideSources("/a/b", ["/"], "pc"), true);
  assert.equal(R.insideSources("/sdcard/x/y", ["/sdcard/x"], "phone"), true);
  assert.equal(R.insideSources("/sdcard/xy", ["/sdcard/x"], "phone"), false);
});

test("panel totals leave out cancelled items and count a done item whole", () => {
  const items = [
    { state: "done", total: 1000, done: 10 },
    { state: "running", total: 500, done: 200 },
    { state: "cancelled", total: 9999, done: 50 },
    { state: "queued", total: 0, done: 0 },
    { state: "failed", total: 100, done: 40 },
  ];
  assert.deepEqual({ ...R.panelTotals(items) }, { running: 2, failed: 1, finished: 1, total: 1600, done: 1240, waiting: null });
  const head = R.panelHead(items, 2048);
  assert.equal(head.text, "正在传输 · 剩余 2 项");
  assert.equal(head.side, "1.2 KB / 1.6 KB · 2.0 KB/s");
  const finished = R.panelHead([{ state: "done", total: 1, done: 1 }, { state: "failed", total: 0, done: 0, error: "x" }], 10);
  assert.equal(finished.text, "传输完成，1 项失败");
  assert.equal(finished.side, "1 B / 1 B");
  assert.equal(finished.ratio, 1);
  const noTotal = R.panelHead([{ state: "queued", total: 0, done: 0 }], 0);
  assert.deepEqual([noTotal.side, noTotal.ratio], ["1 项", 0]);
  assert.equal(R.panelHead([{ state: "cancelled", total: 5, done: 1 }], 0).text, "传输完成");
});

// What the bar says of a transfer that waits on a PC place, and of one in
// which nothing was done: [items, text, ratio, spinner].
test("panel bar: a wait on a place says so, and a transfer whose items all failed does not read as complete", () => {
  const up = (state, extra) => ({ state, dir: "up", dest: "/sdcard", total: 0, done: 0, ...extra });
  const cases = [
    [[up("running", { waiting: "文档" })], "正在等待「文档」响应 · 剩余 1 项", 0, true],
    [[up("done", { total: 4, done: 4 }), up("running", { waiting: "文档" }), up("queued")], "正在等待「文档」响应 · 剩余 2 项", 1, true],
    // A queued item's place note is none of the bar's.
    [[up("running"), up("queued", { waiting: "文档" })], "正在传输 · 剩余 2 项", 0, true],
    [[up("running", { waiting: "" })], "正在传输 · 剩余 1 项", 0, true],
    [[up("failed", { error: "连接已断开" })], "传输失败", 0, false],
    [[up("failed"), up("failed"), up("cancelled")], "传输失败", 0, false],
    [[up("failed", { total: 100, done: 40 })], "传输失败", 0.4, false],
    [[up("done", { total: 1, done: 1 }), up("failed")], "传输完成，1 项失败", 1, false],
    [[up("done")], "传输完成", 1, false],
  ];
  for (const [items, text, ratio, running] of cases) {
    const head = R.panelHead(items, 0);
    assert.equal(head.text, text, JSON.stringify(items));
    assert.equal(head.ratio, ratio, JSON.stringify(items));
    assert.equal(head.running, running, JSON.stringify(items));
  }
});

test("panel speed: one sample per 900 ms, none first, none when the amount goes down", () => {
  let s = { time: 0, bytes: 0, rate: 0 };
  s = R.nextSpeed(s, 10000, 5000);
  assert.deepEqual({ ...s }, { time: 10000, bytes: 5000, rate: 0 });
  assert.equal(R.nextSpeed(s, 10900, 9000), s);
  s = R.nextSpeed(s, 12000, 9000);
  assert.deepEqual({ ...s }, { time: 12000, bytes: 9000, rate: 2000 });
  s = R.nextSpeed(s, 13000, 100);
  assert.equal(s.rate, 0);
});

test("panel item lines and states", () => {
  const cases = [
    [{ state: "failed", error: "磁盘满", dir: "up", dest: "/sdcard" }, "磁盘满", "失败"],
    [{ state: "failed", error: null, dir: "up", dest: "/sdcard" }, "失败", "失败"],
    [{ state: "running", dir: "up", dest: "/sdcard", files: 3, filesDone: 1, done: 512, total: 2048 },
      "到手机 /sdcard · 1/3 个文件 · 512 B / 2.0 KB", "25%"],
    [{ state: "done", dir: "down", dest: "/d", files: 1, filesDone: 1, done: 3, total: 1024 }, "到电脑 /d · 1.0 KB / 1.0 KB", "完成"],
    [{ state: "queued", dir: "down", dest: "/d", files: 1, total: 0, done: 0 }, "到电脑 /d", "等待中"],
    [{ state: "cancelled", dir: "down", dest: "/d", files: 1, total: 0, done: 0 }, "到电脑 /d", "已取消"],
    [{ state: "running", dir: "up", dest: "/sdcard", files: 1, done: 0, total: 0, waiting: "文档" }, "正在等待「文档」响应…", "0%"],
    [{ state: "failed", error: "连接已断开", detail: "Transport endpoint is not connected (os error 107)", dir: "up", waiting: "文档" },
      "连接已断开", "失败"],
  ];
  for (const [it, line, state] of cases) {
    assert.equal(R.itemLine(it), line);
    assert.equal(R.itemState(it), state);
  }
});

test("footer and free space", () => {
  const view = [{ n: "a", s: 1024 }, { n: "d", d: true, s: 9 }, { n: "b", s: 0 }];
  assert.equal(R.footerText(view, []), "3 项");
  assert.equal(R.footerText(view, [view[0], view[1]]), "已选 2 / 3 项 · 1.0 KB");
  assert.equal(R.footerText(view, [view[1], view[2]]), "已选 2 / 3 项");
  const volumes = [{ name: "内部存储", path: "/sdcard", total: 2 * 1024 * 1024 * 1024, free: 1024 * 1024 * 1024 }, { name: "SD", path: "/sd" }];
  assert.equal(R.freeText("/sdcard/DCIM", volumes), "可用 1.00 GB / 2.00 GB");
  assert.equal(R.freeText("/sd/x", volumes), "");
  assert.equal(R.freeText("/other", volumes), "");
});

test("an error text reads as the program's words and the system's detail line", () => {
  const cases = [
    ["连接已断开\nTransport endpoint is not connected (os error 107)",
      { text: "连接已断开", detail: "Transport endpoint is not connected (os error 107)" }],
    ["找不到这个位置", { text: "找不到这个位置", detail: "" }],
    ["a\nb\nc", { text: "a", detail: "b\nc" }],
    ["", { text: "", detail: "" }],
    [null, { text: "", detail: "" }],
    [undefined, { text: "", detail: "" }],
  ];
  for (const [error, parts] of cases) assert.deepEqual({ ...R.errorParts(error) }, parts, String(error));
});
