// The snippet renderer shared by the management centre and the quick panel:
// render(text, date) fills the date and time placeholders of a snippet from
// the local time of `date` (now when it is not given). Editing always works on
// the unrendered text; only what is copied is rendered.
import { pad2 } from "./format.js";

const WEEKDAYS = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];
// Two braces, optional white space, a known name in any letter case,
// optional white space, two braces. Other names stay as they are.
const PLACEHOLDER = /\{\{\s*(date|time|datetime|year|month|day|weekday)\s*\}\}/gi;

// A Date of any realm (pages, tests) or anything Date accepts; now otherwise.
function toDate(date) {
  if (date === undefined || date === null) return new Date();
  const d = typeof date.getFullYear === "function" ? date : new Date(date);
  return isNaN(d.getTime()) ? new Date() : d;
}

export function render(text, date) {
  const source = text === null || text === undefined ? "" : String(text);
  const d = toDate(date);
  const dateText = d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  const timeText = pad2(d.getHours()) + ":" + pad2(d.getMinutes());
  const values = {
    date: dateText,
    time: timeText,
    datetime: dateText + " " + timeText,
    year: String(d.getFullYear()),
    month: pad2(d.getMonth() + 1),
    day: pad2(d.getDate()),
    weekday: WEEKDAYS[d.getDay()],
  };
  return source.replace(PLACEHOLDER, (_, name) => values[name.toLowerCase()]);
}
