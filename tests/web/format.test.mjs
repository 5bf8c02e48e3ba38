// The one format module of the pages: one size text for every page and the
// transfer panels, and ages by both rules still in use side by side. Run with
// TZ=Asia/Shanghai (ctest sets it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { age, ageChangesIn, capText, formatSize, monthDayTime } from "../../web/lib/format.js";
import { timerWait } from "../../web/lib/ages.js";
import { transferLine } from "../../web/centre/rules.js";
import { footerText, freeText, itemLine, panelHead, sizeText } from "../../web/files/rules.js";

process.env.TZ = "Asia/Shanghai";

// [bytes, text]: the one rule, 1,024 steps, B whole, KB and MB one decimal,
// GB two; a value that rounds to 1024 of a unit is written in the next one.
const SIZES = [
  [0, "0 B"],
  [1, "1 B"],
  [1023, "1023 B"],
  [1024, "1.0 KB"],
  [1536, "1.5 KB"],
  [1048575, "1.0 MB"], // 1023.999 KB
  [1048576, "1.0 MB"],
  [1.5 * 1048576, "1.5 MB"],
  [20000000, "19.1 MB"], // one file, the same in the list and the transfer bar
  [1073741823, "1.00 GB"], // 1023.99 MB
  [2 * 1073741824, "2.00 GB"],
  [1024 * 1073741824, "1024.00 GB"], // no unit above GB
];

test("sizes: one table of texts, the same from the formatter, the centre and the file manager", () => {
  for (const [bytes, text] of SIZES) {
    const what = String(bytes);
    assert.equal(formatSize(bytes), text, what);
    // The centre: a transfer row, both directions.
    assert.equal(transferLine({ type: "fileProgress", done: bytes, total: bytes }, true).line, "收到中 · " + text + " / " + text, what);
    assert.equal(transferLine({ type: "fileProgress", done: 0, total: bytes }, false).line, "发送中 · 0 B / " + text, what);
    // The file manager: the size column on both sides, the footer, a phone
    // volume's free space, the transfer bar and a transfer item.
    assert.equal(sizeText({ n: "f", s: bytes }, "pc"), text, what);
    assert.equal(sizeText({ n: "f", s: bytes }, "phone"), text, what);
    if (bytes > 0) {
      assert.equal(footerText([{ n: "f", s: bytes }], [{ n: "f", s: bytes }], "pc"), "已选 1 / 1 项 · " + text, what);
      assert.equal(freeText("/v", [{ path: "/v", free: bytes, total: bytes }]), "可用 " + text + " / " + text, what);
      const running = [{ state: "running", total: bytes, done: bytes }];
      assert.equal(panelHead(running, 0).side, text + " / " + text, what);
      assert.equal(itemLine({ state: "done", dir: "down", dest: "D", files: 1, total: bytes, done: 0 }), "到电脑 D · " + text + " / " + text, what);
    }
  }
});

test("sizes: what is no byte count reads 0 B, fractions are whole bytes, a rate carries its unit", () => {
  const cases = [
    [undefined, "0 B"],
    [null, "0 B"],
    ["x", "0 B"],
    [-5, "0 B"],
    [Infinity, "0 B"],
    [NaN, "0 B"],
    ["2048", "2.0 KB"],
    [1.4, "1 B"],
    [1.5, "2 B"],
    [1023.5, "1.0 KB"], // rounds to 1024 bytes
  ];
  for (const [bytes, text] of cases) {
    assert.equal(formatSize(bytes), text, String(bytes));
    assert.equal(sizeText({ n: "f", s: bytes }, "pc"), text, String(bytes));
  }
  assert.equal(panelHead([{ state: "running", total: 4 * 1048576, done: 1048576 }], 1048575.6).side, "1.0 MB / 4.0 MB · 1.0 MB/s");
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

test("ages: when each text next changes, by both rules, and that it does change then", () => {
  const now = Date.UTC(2026, 2, 10, 4, 0, 0);
  const S = 1000, M = 60 * S, H = 60 * M;
  // [at, centre, quick panel]: milliseconds until the text reads otherwise.
  const cases = [
    [now, M, M],
    [now - 59999, 1, 1],
    [now + 5 * S, M + 5 * S, M + 5 * S], // ahead of the clock: "刚刚" until a minute past it
    [now - M, M, M],
    [now - 90 * S, 30 * S, 30 * S],
    [now - 59 * M - 59 * S, S, S], // then "1 小时前"
    [now - H, H, H],
    [now - 5 * H - 10 * M, 50 * M, 50 * M],
    [now - 23 * H - 30 * M, 30 * M, 30 * M], // then the date, or "24 小时前"
    // A date never changes; the quick panel counts hours on.
    [now - 24 * H, Infinity, H],
    [now - 50 * H - 1, Infinity, H - 1],
    [undefined, Infinity, H - (now % H)],
    ["x", Infinity, Infinity],
    [null, Infinity, H - (now % H)], // the centre dates null as 1970
  ];
  for (const [at, centre, quick] of cases) {
    for (const [rule, want, what] of [[{}, centre, "centre"], [{ dates: false }, quick, "quick panel"]]) {
      const label = what + " " + String(at);
      const d = ageChangesIn(at, now, rule);
      assert.equal(d, want, label);
      if (d === Infinity) {
        assert.equal(age(at, now + 400 * 24 * H, rule), age(at, now, rule), label);
        continue;
      }
      assert.equal(age(at, now + d - 1, rule), age(at, now, rule), label + ": not before");
      assert.notEqual(age(at, now + d, rule), age(at, now, rule), label + ": then");
    }
  }
});

// A browser's timer takes a signed 32-bit delay: a longer one fires at once,
// and a page that sets it again wakes hundreds of times a second.
const TIMER_LIMIT = 2 ** 31 - 1;

test("ages: the page's timer waits at least a second, at most a day, and never for what does not change", () => {
  const now = Date.UTC(2026, 2, 10, 4, 0, 0);
  const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;
  // [at, the centre's wait, the quick panel's wait]
  const cases = [
    [now - 59999, S, S], // due at once: a second late at most
    [now - 90 * S, 30 * S, 30 * S],
    [now + 5 * S, M + 5 * S, M + 5 * S], // just ahead of the clock: "刚刚" until a minute past it
    [now + 23 * H, 23 * H + M, 23 * H + M],
    [now + 25 * D, D, D], // ahead by more than a 32-bit delay holds
    [now + 1e15, D, D],
    [Number.MAX_VALUE, D, D],
    [now - 3 * D, null, H], // a date never changes; hours go on
    ["x", null, null],
    [NaN, null, H], // the quick panel counts a missing time from 0
    [Infinity, null, null],
    [-Infinity, null, null],
  ];
  for (const [at, centre, quick] of cases) {
    for (const [rule, want, what] of [[{}, centre, "centre"], [{ dates: false }, quick, "quick panel"]]) {
      assert.equal(timerWait(ageChangesIn(at, now, rule)), want, what + " " + String(at));
    }
  }
  assert.equal(timerWait(Infinity), null);
  assert.equal(timerWait(NaN), null);
  // Whatever the time, ahead of the clock or behind it by any amount.
  for (let shift = 1; shift < 2 ** 60; shift *= 3) {
    for (const at of [now + shift, now - shift]) {
      for (const rule of [{}, { dates: false }]) {
        const wait = timerWait(ageChangesIn(at, now, rule));
        if (wait === null) continue;
        assert.ok(wait >= S && wait <= TIMER_LIMIT, String(at) + " waits " + wait);
      }
    }
  }
});

test("a text from outside cut to its place: whole characters, the rest as one ellipsis", () => {
  // [text, max, shown]
  const cases = [
    ["0.7.0", 24, "0.7.0"],
    ["x".repeat(24), 24, "x".repeat(24)], // exactly as many: whole
    ["x".repeat(25), 24, "x".repeat(23) + "…"],
    ["x".repeat(1000), 24, "x".repeat(23) + "…"],
    ["这一版修复了很多问题", 5, "这一版修…"],
    ["😀".repeat(10), 4, "😀😀😀…"], // code points, never half of a surrogate pair
    ["a😀b", 2, "a…"],
    ["", 5, ""],
    [undefined, 5, ""],
    [null, 5, ""],
    [12345678, 4, "123…"],
    ["abc", 1, "…"],
  ];
  for (const [text, max, shown] of cases) {
    const got = capText(text, max);
    assert.equal(got, shown, String(text) + " in " + max);
    assert.ok(Array.from(got).length <= max, String(text) + " longer than " + max);
    assert.doesNotMatch(got, /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/, String(text) + " cut inside a character");
  }
});

test("month, day and time in local time", () => {
  assert.equal(monthDayTime(Date.UTC(2025, 11, 31, 17, 5)), "01-01 01:05");
  assert.equal(monthDayTime("nope"), "");
});
