// Thumbnails of the phone's pictures and videos: asked for as their rows come
// into view, at most four at a time, kept for the last 400 files; a change of
// phone forgets them.
import { invoke } from "../lib/bridge.js";
import { el } from "../lib/dom.js";
import { S, panes } from "./state.js";

const THUMB_PARALLEL = 4;
const THUMB_CACHE = 400;

const thumbs = { cache: new Map(), asked: new Set(), waiting: [], running: 0, gen: 0 };
let thumbObserver = null;

export function forgetThumbs() {
  thumbs.cache.clear();
  thumbs.asked.clear();
  thumbs.waiting = [];
  thumbs.gen++;
}

function thumbKey(path, m) {
  return path + "|" + (m == null ? "" : m);
}

function cacheThumb(key, url) {
  thumbs.cache.set(key, url);
  while (thumbs.cache.size > THUMB_CACHE) thumbs.cache.delete(thumbs.cache.keys().next().value);
}

function showThumb(key, url) {
  const rows = panes.phone.dom ? panes.phone.dom.list.querySelectorAll(".row") : [];
  for (const row of rows) {
    if (row.dataset.thumb !== key) continue;
    const icon = row.querySelector(".icon");
    if (icon.querySelector("img")) continue;
    const img = el("img", "thumb");
    img.alt = "";
    img.src = url;
    icon.appendChild(img);
  }
}

function askThumb(key, path) {
  if (thumbs.asked.has(key)) return;
  thumbs.asked.add(key);
  thumbs.waiting.push({ key, path, peer: S.phone, gen: thumbs.gen });
  pumpThumbs();
}

function pumpThumbs() {
  while (thumbs.running < THUMB_PARALLEL && thumbs.waiting.length) {
    const job = thumbs.waiting.shift();
    thumbs.running++;
    invoke("phone_thumb", { peer: job.peer, path: job.path, px: 96 }).then(
      (url) => {
        if (job.gen !== thumbs.gen) return;
        if (typeof url === "string" && url.startsWith("data:image/jpeg;base64,")) {
          cacheThumb(job.key, url);
          showThumb(job.key, url);
        }
      },
      () => {}).finally(() => {
      thumbs.running--;
      pumpThumbs();
    });
  }
}

// The phone's list about to be filled: its rows are watched from now on.
export function observeThumbs(list) {
  if (thumbObserver) thumbObserver.disconnect();
  if (typeof IntersectionObserver !== "function") return;
  thumbObserver = new IntersectionObserver((seen) => {
    for (const s of seen) {
      if (!s.isIntersecting) continue;
      const row = s.target;
      thumbObserver.unobserve(row);
      askThumb(row.dataset.thumb, row.dataset.path);
    }
  }, { root: list, rootMargin: "200px 0px" });
}

// A picture's or video's row (its icon, path and date): the thumbnail at once
// when it is kept, else asked for once the row is in view.
export function thumbInto(row, icon, path, m) {
  const key = thumbKey(path, m);
  row.dataset.thumb = key;
  const url = thumbs.cache.get(key);
  if (url) {
    const img = el("img", "thumb");
    img.alt = "";
    img.src = url;
    icon.appendChild(img);
  } else if (!thumbs.asked.has(key) && thumbObserver) {
    thumbObserver.observe(row);
  }
}
