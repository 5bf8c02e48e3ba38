// The file manager's rules that need no page: the size column, the view's
// filter and sort, paths of both sides, the places row and the transfer
// panel's sums (dates are lib/format.js). Node's tests import it as the page
// does.
import { formatSize } from "../lib/format.js";

// Both sides name files by POSIX paths: the PC by its own host paths.
const PC_SEP = "/";
const PHONE_SEP = "/";


export function sepOf(side) {
  return side === "phone" ? PHONE_SEP : PC_SEP;
}

// The size column: nothing for PC folders, the item count of a phone
// folder, else the bytes.
export function sizeText(entry, side) {
  if (entry.d) return side === "phone" ? (Number(entry.s) || 0) + " 项" : "";
  return formatSize(entry.s);
}

const collator = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

function byName(a, b) {
  return collator.compare(String(a.n), String(b.n));
}

// Folders first whatever the direction; then the key, ties by name.
export function compareEntries(a, b, key, dir) {
  const fa = a.d ? 0 : 1;
  const fb = b.d ? 0 : 1;
  if (fa !== fb) return fa - fb;
  let c;
  if (key === "m" || key === "s") {
    c = (Number(a[key]) || 0) - (Number(b[key]) || 0);
    if (c === 0) c = byName(a, b);
  } else {
    c = byName(a, b);
  }
  return c * (dir < 0 ? -1 : 1);
}

export function isHidden(entry) {
  return entry.h === true || String(entry.n).startsWith(".");
}

// The entries shown: hidden ones only when asked for, the filter against the
// name or label in lower case, then sorted.
export function viewOf(entries, opts) {
  const filter = String(opts.filter || "").toLowerCase();
  const out = entries.filter((e) => {
    if (!opts.showHidden && isHidden(e)) return false;
    if (!filter) return true;
    if (String(e.n).toLowerCase().includes(filter)) return true;
    return e.label != null && String(e.label).toLowerCase().includes(filter);
  });
  out.sort((a, b) => compareEntries(a, b, opts.key || "n", opts.dir || 1));
  return out;
}

// A click on a column header: the same key turns around, a new key starts
// ascending for names and descending for date and size.
export function nextSort(sort, key) {
  if (sort.key === key) return { key, dir: -sort.dir };
  return { key, dir: key === "n" ? 1 : -1 };
}

const KINDS = [
  ["img", "jpg jpeg png gif webp bmp heic heif svg ico tif tiff avif"],
  ["vid", "mp4 mkv mov avi webm 3gp m4v flv wmv ts"],
  ["aud", "mp3 flac wav aac m4a ogg opus wma amr"],
  ["zip", "zip rar 7z tar gz bz2 xz tgz"],
  ["doc", "pdf doc docx xls xlsx ppt pptx txt md csv rtf odt epub json xml html log"],
  ["apk", "apk apks xapk"],
];
const KIND_OF = new Map();
for (const [kind, list] of KINDS) for (const ext of list.split(" ")) KIND_OF.set(ext, kind);

export function kindOf(entry) {
  if (entry.d) return "folder";
  const name = String(entry.n);
  const dot = name.lastIndexOf(".");
  if (dot < 0) return "other";
  return KIND_OF.get(name.slice(dot + 1).toLowerCase()) || "other";
}

export function childPath(side, folder, name) {
  const sep = sepOf(side);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

// The folder holding a PC path; null for "/" and for what is no absolute path.
export function pcParent(path) {
  if (typeof path !== "string" || !path.startsWith("/")) return null;
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return null;
  const cut = trimmed.lastIndexOf("/");
  return cut === 0 ? "/" : trimmed.slice(0, cut);
}

// The volume holding a phone path: the longest volume path equal to it or
// followed by "/".
export function volumeOf(path, volumes) {
  let best = null;
  for (const v of volumes || []) {
    const vp = String(v.path);
    const inside = path === vp || path.startsWith(vp.endsWith("/") ? vp : vp + "/");
    if (inside && (!best || vp.length > String(best.path).length)) best = v;
  }
  return best;
}

export function phoneParent(path, volumes) {
  const v = volumeOf(path, volumes);
  if (!v || path === v.path) return null;
  const cut = path.lastIndexOf("/");
  const up = cut <= 0 ? "/" : path.slice(0, cut);
  return up;
}

export function parentOf(side, path, volumes) {
  return side === "phone" ? phoneParent(path, volumes) : pcParent(path);
}

export function lastPiece(path, side) {
  const sep = sepOf(side);
  const trimmed = path.length > 1 && path.endsWith(sep) ? path.slice(0, -1) : path;
  const cut = trimmed.lastIndexOf(sep);
  return cut < 0 ? trimmed : trimmed.slice(cut + 1) || trimmed;
}

// [{label, path}] from the root to the folder.
export function crumbs(side, path, volumes) {
  if (side === "pc") {
    if (typeof path !== "string" || !path.startsWith("/")) return path ? [{ label: path, path }] : [];
    const out = [{ label: "/", path: "/" }];
    let acc = "";
    for (const p of path.split("/")) {
      if (p === "") continue;
      acc += "/" + p;
      out.push({ label: p, path: acc });
    }
    return out;
  }
  if (path == null) return [];
  const v = volumeOf(path, volumes);
  if (!v) return [{ label: path, path }];
  const out = [{ label: v.name || v.path, path: v.path }];
  const rest = path.slice(String(v.path).length).split("/").filter((p) => p !== "");
  let acc = v.path;
  for (const p of rest) {
    acc = acc.endsWith("/") ? acc + p : acc + "/" + p;
    out.push({ label: p, path: acc });
  }
  return out;
}

// A PC path typed by the user as the absolute path it names: "~" is the home
// folder, a relative path lies in `current`; separators collapse, "." and
// ".." are taken as written. Null when it names nothing.
export function pcTypedPath(text, current, home) {
  let p = String(text).trim();
  if (p === "") return null;
  if (p === "~" || p.startsWith("~/")) {
    if (typeof home !== "string" || !home.startsWith("/")) return null;
    p = home + p.slice(1);
  } else if (!p.startsWith("/")) {
    if (typeof current !== "string" || !current.startsWith("/")) return null;
    p = current + "/" + p;
  }
  const parts = [];
  for (const piece of p.split("/")) {
    if (piece === "" || piece === ".") continue;
    if (piece === "..") parts.pop();
    else parts.push(piece);
  }
  return "/" + parts.join("/");
}

// What the user typed into the breadcrumb field, as a path to open; null
// when it opens nothing.
export function typedPath(side, text, current, home) {
  let p = String(text).trim();
  if (p === "") return null;
  if (side === "phone") {
    while (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
    if (p === "") p = "/";
  } else {
    p = pcTypedPath(p, current, home);
  }
  return p === null || p === current ? null : p;
}

const BAD_NAME_CHARS = ["\\", "/", ":", "*", "?", "\"", "<", ">", "|"];
const BAD_NAME_TEXT = "名称不能包含 " + BAD_NAME_CHARS.join(" ");

// The toast for a name that cannot be used, or null.
export function nameProblem(name) {
  for (const c of BAD_NAME_CHARS) if (String(name).includes(c)) return BAD_NAME_TEXT;
  return null;
}

// The range preselected when renaming: a file's stem, else the whole name.
export function renameRange(name, isFolder) {
  const dot = name.lastIndexOf(".");
  if (!isFolder && dot > 0) return [0, dot];
  return [0, name.length];
}

// Built-in places of a phone, from its roots.
export function phonePlaces(roots) {
  if (!roots || typeof roots.home !== "string") return [];
  const home = roots.home;
  const j = (p) => childPath("phone", home, p);
  const out = [
    { name: "内部存储", path: home },
    { name: "相机", path: j("DCIM/Camera") },
    { name: "截图", path: j("Pictures/Screenshots") },
    { name: "下载", path: j("Download") },
    { name: "Zelto 接收", path: j("Download/Kelvornad") },
    { name: "文档", path: j("Documents") },
    { name: "图片", path: j("Pictures") },
    { name: "微信", path: j("Pictures/WeiXin") },
  ];
  (roots.volumes || []).slice(1).forEach((v) => out.push({ name: v.name, path: v.path }));
  return out;
}

// Built-in places of the PC: the known folders, the home folder, then the
// folder of each drive by its path ("/").
// A place that did not answer in time comes with `unreachable`.
export function pcPlaces(places) {
  if (!places) return [];
  const mark = (p, name) => (p.unreachable === true ? { name, path: p.path, unreachable: true } : { name, path: p.path });
  const out = (places.places || []).map((p) => mark(p, p.name));
  if (typeof places.home === "string" && places.home !== "") out.push({ name: "主文件夹", path: places.home });
  for (const d of places.drives || []) out.push(mark(d, d.path));
  return out;
}

// The name of the place a PC path lies in: the deepest of `places` ({name,
// path}) that holds it, else the name of the path's own folder.
export function placeNameOf(path, places) {
  const p = String(path);
  let best = null;
  for (const place of places || []) {
    const root = String(place.path).replace(/\/+$/, "");
    const holds = p === root || p.startsWith(root + "/") || (root === "" && p.startsWith("/"));
    if (holds && (!best || root.length > best.root.length)) best = { root, name: place.name };
  }
  if (best) return best.name;
  return lastPiece(parentOf("pc", p, []) || p, "pc") || p;
}

// The host path of a path stored in the drive form the page once used
// ("C:\Users\me"), by the drive map of local_places ({name "C:", path:
// its folder}); null when its drive is not mapped or it is no such path.
export function hostOfDrivePath(path, drives) {
  const m = /^([A-Za-z]):(?:[\\/](.*))?$/.exec(String(path));
  if (!m) return null;
  const letter = m[1].toUpperCase() + ":";
  const drive = (drives || []).find((d) => String(d.name).toUpperCase() === letter);
  if (!drive || typeof drive.path !== "string" || !drive.path.startsWith("/")) return null;
  const parts = drive.path.split("/").filter((p) => p !== "");
  const root = parts.length;
  for (const piece of (m[2] || "").split(/[\\/]/)) {
    if (piece === "" || piece === ".") continue;
    if (piece === "..") {
      if (parts.length > root) parts.pop();
    } else {
      parts.push(piece);
    }
  }
  return "/" + parts.join("/");
}

// Stored favourites, order or hidden paths of the PC with those in the drive
// form brought over to host paths and those that cannot be dropped; `changed`
// tells whether anything was. Favourites are {name, path}, the others paths.
export function hostStoredPaths(list, drives) {
  let changed = false;
  const out = [];
  for (const item of Array.isArray(list) ? list : []) {
    const path = item && typeof item === "object" ? item.path : item;
    if (typeof path !== "string" || path.startsWith("/")) {
      out.push(item);
      continue;
    }
    changed = true;
    const host = hostOfDrivePath(path, drives);
    if (host === null) continue;
    out.push(item && typeof item === "object" ? { ...item, path: host } : host);
  }
  return { list: out, changed };
}

// The places row: favourites, then built-ins that are not hidden, each path
// once; stored order first, the rest after in their natural order.
export function placesRow(favs, builtins, hidden, order) {
  const hiddenSet = new Set(hidden || []);
  const seen = new Set();
  const chips = [];
  for (const f of favs || []) {
    if (!f || typeof f.path !== "string" || seen.has(f.path)) continue;
    seen.add(f.path);
    chips.push({ name: String(f.name), path: f.path, fav: true });
  }
  for (const b of builtins || []) {
    if (hiddenSet.has(b.path) || seen.has(b.path)) continue;
    seen.add(b.path);
    chips.push(b.unreachable ? { name: b.name, path: b.path, fav: false, unreachable: true } : { name: b.name, path: b.path, fav: false });
  }
  const rank = new Map();
  (order || []).forEach((p, i) => {
    if (!rank.has(p)) rank.set(p, i);
  });
  return chips
    .map((c, i) => ({ c, i }))
    .sort((x, y) => {
      const rx = rank.has(x.c.path) ? rank.get(x.c.path) : Infinity;
      const ry = rank.has(y.c.path) ? rank.get(y.c.path) : Infinity;
      if (rx !== ry) return rx < ry ? -1 : 1;
      return x.i - y.i;
    })
    .map((x) => x.c);
}

// Where a place dragged to (x, y) goes in a row that wraps: on the line
// nearest the pointer, before the first chip whose middle is right of it;
// past a line's end, before the next line's first chip. `boxes` are the
// chips' {left, top, right, bottom} in row order; a new line starts where a
// chip is not right of the one before. The answer is an index into boxes,
// boxes.length for the row's end.
export function dropSlot(boxes, x, y) {
  const lines = [];
  boxes.forEach((b, i) => {
    const line = lines[lines.length - 1];
    if (line && b.left > boxes[i - 1].left) {
      line.end = i + 1;
      line.top = Math.min(line.top, b.top);
      line.bottom = Math.max(line.bottom, b.bottom);
    } else {
      lines.push({ start: i, end: i + 1, top: b.top, bottom: b.bottom });
    }
  });
  let near = null;
  let nearest = Infinity;
  for (const line of lines) {
    const off = y < line.top ? line.top - y : y > line.bottom ? y - line.bottom : 0;
    if (off < nearest) {
      near = line;
      nearest = off;
    }
  }
  if (!near) return 0;
  for (let i = near.start; i < near.end; i++) {
    if ((boxes[i].left + boxes[i].right) / 2 > x) return i;
  }
  return near.end;
}

// The row's paths with the one at `from` moved to `slot` (an index of the
// row before the move, as dropSlot gives: `from` and `from + 1` keep it).
export function movedOrder(paths, from, slot) {
  const out = paths.filter((_, i) => i !== from);
  out.splice(slot > from ? slot - 1 : slot, 0, paths[from]);
  return out;
}

// A stored value: JSON that parses to the expected kind, else `empty`.
export function parseStored(text, empty) {
  if (typeof text !== "string") return empty;
  try {
    const v = JSON.parse(text);
    if (Array.isArray(empty)) return Array.isArray(v) ? v : empty;
    return typeof v === typeof empty ? v : empty;
  } catch (e) {
    return empty;
  }
}

// Is `folder` one of the sources or inside one of them?
export function insideSources(folder, paths, side) {
  const sep = sepOf(side);
  return paths.some((p) => folder === p || folder.startsWith(p.endsWith(sep) ? p : p + sep));
}

export function deleteLabel(names) {
  return names.length === 1 ? "「" + names[0] + "」" : "「" + names[0] + "」等 " + names.length + " 项";
}

// The place a running item waits for (the name of a PC folder's place that
// has not answered its step for a moment), else null.
export function waitingOn(it) {
  return it && it.state === "running" && typeof it.waiting === "string" && it.waiting ? it.waiting : null;
}

// The transfer panel's sums: cancelled items count for nothing, done items
// with their whole size; `finished` counts the items done, `waiting` is the
// first place a running item waits for.
export function panelTotals(items) {
  let running = 0;
  let failed = 0;
  let finished = 0;
  let total = 0;
  let done = 0;
  let waiting = null;
  for (const it of items) {
    if (it.state === "queued" || it.state === "running") running++;
    if (it.state === "failed") failed++;
    if (it.state === "done") finished++;
    if (waiting === null) waiting = waitingOn(it);
    if (it.state === "cancelled") continue;
    const t = Number(it.total) || 0;
    total += t;
    done += it.state === "done" ? t : Number(it.done) || 0;
  }
  return { running, failed, finished, total, done, waiting };
}

// The speed sample after a new done amount at `now` (ms): taken again only
// after 900 ms; the first sample and a shrinking amount give 0.
export function nextSpeed(sample, now, done) {
  if (now - sample.time <= 900) return sample;
  let rate = 0;
  if (sample.time > 0 && done >= sample.bytes) rate = (done - sample.bytes) / ((now - sample.time) / 1000);
  return { time: now, bytes: done, rate };
}

// The bar: a transfer that waits on a place says so; one whose items all
// failed (none done) does not read as complete.
export function panelHead(items, rate) {
  const t = panelTotals(items);
  let text;
  if (t.running > 0 && t.waiting !== null) text = "正在等待「" + t.waiting + "」响应 · 剩余 " + t.running + " 项";
  else if (t.running > 0) text = "正在传输 · 剩余 " + t.running + " 项";
  else if (t.finished === 0 && t.failed > 0) text = "传输失败";
  else if (t.failed > 0) text = "传输完成，" + t.failed + " 项失败";
  else text = "传输完成";
  let side;
  if (t.total > 0) {
    side = formatSize(t.done) + " / " + formatSize(t.total);
    if (rate > 0 && t.running > 0) side += " · " + formatSize(Math.round(rate)) + "/s";
  } else {
    side = items.length + " 项";
  }
  let ratio;
  if (t.total > 0) ratio = Math.min(1, t.done / t.total);
  else ratio = t.running > 0 || (t.finished === 0 && t.failed > 0) ? 0 : 1;
  return { text, side, ratio, running: t.running > 0, failed: t.running === 0 && t.finished === 0 && t.failed > 0 };
}

// The second line of a panel item.
export function itemLine(it) {
  if (it.state === "failed") return it.error || "失败";
  const place = waitingOn(it);
  if (place !== null) return "正在等待「" + place + "」响应…";
  let line = (it.dir === "up" ? "到手机 " : "到电脑 ") + it.dest;
  if (Number(it.files) > 1) line += " · " + it.filesDone + "/" + it.files + " 个文件";
  const total = Number(it.total) || 0;
  if (total !== 0) line += " · " + formatSize(it.state === "done" ? total : it.done) + " / " + formatSize(total);
  return line;
}

export function itemState(it) {
  switch (it.state) {
    case "running":
      return Math.floor(it.total > 0 ? Math.min(100, (it.done / it.total) * 100) : 0) + "%";
    case "queued":
      return "等待中";
    case "done":
      return "完成";
    case "failed":
      return "失败";
    default:
      return "已取消";
  }
}

export function footerText(view, selected, side) {
  if (selected.length === 0) return view.length + " 项";
  let text = "已选 " + selected.length + " / " + view.length + " 项";
  const bytes = selected.reduce((sum, e) => sum + (e.d ? 0 : Number(e.s) || 0), 0);
  if (bytes !== 0) text += " · " + formatSize(bytes);
  return text;
}

export function freeText(path, volumes) {
  const v = path == null ? null : volumeOf(path, volumes);
  if (!v || typeof v.total !== "number" || !(v.total > 0)) return "";
  return "可用 " + formatSize(v.free) + " / " + formatSize(v.total);
}
