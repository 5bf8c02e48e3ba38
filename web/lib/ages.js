// Ages that go on while they are seen: a page draws each "N 分钟前" as
// ageText(at, now, rule), and every such text still in the document is
// brought up to date when the first of them changes, while the document is
// visible, and at once when it is shown again. One timer for the whole page;
// a text gone from the document is forgotten with its node.
import { age, ageChangesIn } from "./format.js";

// Texts due to change within a second of one another change together: a long
// list wakes the page once a second at most, and no text is a second late.
const LEAST_WAIT = 1000;
// A timer's delay is a signed 32-bit count of milliseconds: a longer one
// (a time weeks ahead of the clock) would fire at once, and again and again.
// Texts due later than a day are looked at again after one.
const MOST_WAIT = 24 * 3600 * 1000;

const drawn = new WeakMap(); // node -> { at, rule }
let timer = null;
let queued = false;
let watching = false;

// A <span> reading age(at, now, rule) (format.js: the centre's rule by
// default, { dates: false } the quick panel's), kept current from then on.
export function ageText(at, now, rule = {}, className = "age") {
  const node = document.createElement("span");
  node.className = className;
  node.dataset.age = "";
  node.textContent = age(at, now, rule);
  drawn.set(node, { at, rule });
  if (!watching) {
    watching = true;
    document.addEventListener("visibilitychange", bringUpToDate);
  }
  // Once the page's drawing is done, the timer is set for what it drew.
  if (!queued) {
    queued = true;
    queueMicrotask(bringUpToDate);
  }
  return node;
}

function bringUpToDate() {
  queued = false;
  clearTimeout(timer);
  timer = null;
  // Hidden, nothing is seen: the texts are brought up to date when shown.
  if (document.visibilityState === "hidden") return;
  const now = Date.now();
  let next = Infinity;
  for (const node of document.querySelectorAll("[data-age]")) {
    const shown = drawn.get(node);
    if (!shown) continue;
    const text = age(shown.at, now, shown.rule);
    if (node.textContent !== text) node.textContent = text;
    next = Math.min(next, ageChangesIn(shown.at, now, shown.rule));
  }
  const wait = timerWait(next);
  if (wait !== null) timer = setTimeout(bringUpToDate, wait);
}

// The page timer's delay for texts of which the first changes in `changesIn`
// milliseconds (ageChangesIn): at least LEAST_WAIT, at most MOST_WAIT; null,
// no timer, when none will change.
export function timerWait(changesIn) {
  if (!(changesIn < Infinity)) return null;
  return Math.min(Math.max(changesIn, LEAST_WAIT), MOST_WAIT);
}
