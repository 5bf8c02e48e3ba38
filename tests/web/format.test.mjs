// The one format module of the pages: sizes and ages by both rules still in
// use, side by side, so that each page keeps its texts until the two become
// one. Run with TZ=Asia/Shanghai (ctest sets it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { age, formatSize, monthDayTime } from "../../web/lib/format.js";

process.env.TZ = "Asia/Shanghai";

test("sizes: the centre's rule and the file manager's, where they agree and where they differ", () => {
  // [bytes, centre, file manager]
  const cases = [
    [0, "0 B", "0 B"],
    [1023, "1023 B", "1023 B"],
    [1024, "1.0 KB", "1.0 KB"],
    [1536, "1.5 KB", "1.5 KB"],
    [1.5 * 1048576, "1.5 MB", "1.5 MB"],
    [2 * 1073741824, "2.00 GB", "2.00 GB"],
    [1024 * 1073741824, "1024.00 GB", "1024.00 GB"], // no unit above GB
    ["2048", "2.0 KB", "2.0 KB"],
    [undefined, "0 B", "0 B"],
    ["x", "0 B", "0 B"],
    // Where they differ:
    [1048575, "1.0 MB", "1024.0 KB"], // carried into the next unit, or not
    [1073741823, "1.00 GB", "1024.0 MB"],
    [1.5, "2 B", "1.5 B"], // whole bytes, or as given
    [-5, "0 B", "-5 B"], // a negative size
    [Infinity, "0 B", "Infinity GB"],
  ];
  for (const [bytes, centre, files] of cases) {
    assert.equal(formatSize(bytes), centre, "centre " + String(bytes));
    assert.equal(formatSize(bytes, { carry: false }), files, "file manager " + String(bytes));
  }
});

test("ages: the centre's rule and the quick panel's, where they agree and where they differ", () => {
  const now = Date.UTC(2026, 2, 10, 4, 0, 0); // 12:00 in Shanghai
  // [at, centre, quick panel]
  const cases = [
    [now, "刚刚", "刚刚"],
    [now - 59999, "刚刚", "刚刚"],
    [now + 3600000, "刚刚", "刚刚"], // ahead of the clock
    [now - 60000, "1 分钟前", "1 分钟前"],
    [now - 3599999, "59 分钟前", "59 分钟前"],
    [now - 3600000, "1 小时前", "1 小时前"],
    [now - 86399999, "23 小时前", "23 小时前"],
    // Where they differ:
    [now - 86400000, "2026/3/9", "24 小时前"], // a day on: the date, or hours
    [now - 50 * 3600000, "2026/3/8", "50 小时前"],
    [undefined, "", "492532 小时前"], // no time: nothing, or counted from 0
    ["x", "", "NaN 小时前"],
  ];
  for (const [at, centre, quick] of cases) {
    assert.equal(age(at, now), centre, "centre " + String(at));
    assert.equal(age(at, now, { dates: false }), quick, "quick panel " + String(at));
  }
});

test("month, day and time in local time", () => {
  assert.equal(monthDayTime(Date.UTC(2025, 11, 31, 17, 5)), "01-01 01:05");
  assert.equal(monthDayTime("nope"), "");
});
