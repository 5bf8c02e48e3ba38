// How sizes and times read on every page. No page needed: node's tests import
// it as the pages do.

const KB = 1024;
const UNITS = [
  { size: 1, name: "B", digits: 0 },
  { size: KB, name: "KB", digits: 1 },
  { size: KB * KB, name: "MB", digits: 1 },
  { size: KB * KB * KB, name: "GB", digits: 2 },
];

// Bytes in 1,024 steps, the one size text of every page and the transfer
// panels: B below 1,024, KB and MB with one decimal, GB with two ("1023 B",
// "1.5 KB", "2.00 GB"). A value that would read 1024 of a unit after rounding
// is written in the next one (1,048,575 bytes is "1.0 MB", not "1024.0 KB").
// Bytes are whole ones; what is no size (not a number, negative, infinite)
// reads "0 B".
export function formatSize(bytes) {
  let n = Number(bytes);
  if (!isFinite(n) || n < 0) n = 0;
  n = Math.round(n);
  let i = 0;
  while (i + 1 < UNITS.length && n >= UNITS[i + 1].size) i++;
  let text = (n / UNITS[i].size).toFixed(UNITS[i].digits);
  if (i + 1 < UNITS.length && Number(text) >= 1024) {
    i++;
    text = (n / UNITS[i].size).toFixed(UNITS[i].digits);
  }
  return text + " " + UNITS[i].name;
}

// A text from outside (a server's, a peer's) in a place of one short line:
// at most `max` characters (code points, never half of one), the rest as "…".
// Where it is cut the whole text goes beside it, in the element's title or a
// confirmation.
export function capText(text, max) {
  const chars = Array.from(text === undefined || text === null ? "" : String(text));
  return chars.length <= max ? chars.join("") : chars.slice(0, Math.max(0, max - 1)).join("") + "…";
}

export function pad2(n) {
  return n < 10 ? "0" + n : String(n);
}

const MINUTE = 60000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// "2026/3/9" in local time.
function localDate(ms) {
  const d = new Date(ms);
  return d.getFullYear() + "/" + (d.getMonth() + 1) + "/" + d.getDate();
}

// How long ago `at` was at `now` (milliseconds): "刚刚", "N 分钟前", "N 小时前".
// A time ahead of the clock (another device's) counts as just now. Two rules
// are in use until they are made one:
//   the default (the management centre): from a day on the local date
//     ("2026/3/9"); a time that is no number reads "";
//   { dates: false } (the quick panel): hours however many ("50 小时前"); a
//     missing time counts from 0.
export function age(at, now, { dates = true } = {}) {
  const from = Number(dates ? at : at || 0);
  if (dates && !isFinite(from)) return "";
  const diff = Number(now) - from;
  if (dates ? !(diff >= MINUTE) : diff < MINUTE) return "刚刚";
  if (diff < HOUR) return Math.floor(diff / MINUTE) + " 分钟前";
  if (diff < DAY || !dates) return Math.floor(diff / HOUR) + " 小时前";
  return localDate(from);
}

// How many milliseconds after `now` age(at, ...) first reads otherwise, by the
// same rule; Infinity when it never will (a date, or what is no time). A time
// far ahead of the clock changes far ahead too, beyond what one timer can wait
// (ages.js: timerWait).
export function ageChangesIn(at, now, { dates = true } = {}) {
  const from = Number(dates ? at : at || 0);
  const diff = Number(now) - from;
  if (!isFinite(diff) || (dates && diff >= DAY)) return Infinity;
  // "刚刚", also for a time ahead of the clock, lasts until a minute past it.
  if (diff < MINUTE) return MINUTE - diff;
  const step = diff < HOUR ? MINUTE : HOUR;
  return (Math.floor(diff / step) + 1) * step - diff;
}

// "MM-DD HH:MM" in local time; "" for what is no time.
export function monthDayTime(ms) {
  const d = new Date(Number(ms));
  if (isNaN(d.getTime())) return "";
  return pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " + pad2(d.getHours()) + ":" + pad2(d.getMinutes());
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A file's date in local time against `now` (milliseconds): "今天 09:05",
// "昨天 23:59", "3月4日 07:00" this year, else "2025/12/31 18:01"; "" when
// there is none.
export function formatDate(ms, now) {
  if (typeof ms !== "number" || !isFinite(ms) || ms <= 0) return "";
  const d = new Date(ms);
  const today = new Date(now);
  const time = pad2(d.getHours()) + ":" + pad2(d.getMinutes());
  if (sameDay(d, today)) return "今天 " + time;
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return "昨天 " + time;
  if (d.getFullYear() === today.getFullYear()) return (d.getMonth() + 1) + "月" + d.getDate() + "日 " + time;
  return d.getFullYear() + "/" + pad2(d.getMonth() + 1) + "/" + pad2(d.getDate()) + " " + time;
}

// An error text from the program: its first line is the program's words,
// the lines after it the system's own text, the detail (shown smaller, or
// as a tooltip). {text, detail}; detail "" when there is none.
export function errorParts(error) {
  const all = error === undefined || error === null ? "" : String(error);
  const cut = all.indexOf("\n");
  if (cut < 0) return { text: all, detail: "" };
  return { text: all.slice(0, cut), detail: all.slice(cut + 1).trim() };
}
