// The pointer on a pane's list: clicks with Shift and Ctrl, a box drawn to
// select (scrolling at the edges), and dragging items onto a folder, a
// breadcrumb, a place or the other pane, or out of the window to another
// program (phone files pulled ahead while the drag starts).
import { invoke } from "../lib/bridge.js";
import { $, el, toast } from "../lib/dom.js";
import { renderFooter } from "./drawing.js";
import { closeMenu } from "./menus.js";
import { pasteInto, stage } from "./operations.js";
import { S, full, hasFolder, panes, ready, render, selectedEntries } from "./state.js";

const EARLY_PULL = 20 * 1024 * 1024;
const DRAG_OUT_LIMIT = 300 * 1024 * 1024;

function rowsBetween(pane, a, b) {
  const names = pane.view.map((e) => e.n);
  let i = names.indexOf(a);
  const j = names.indexOf(b);
  if (i < 0) i = j;
  const [lo, hi] = i <= j ? [i, j] : [j, i];
  return names.slice(lo, hi + 1);
}

function clickRow(pane, name, e) {
  if (e.shiftKey) {
    const range = rowsBetween(pane, pane.anchor, name);
    const base = e.ctrlKey || e.metaKey ? new Set(pane.sel) : new Set();
    for (const n of range) base.add(n);
    pane.sel = base;
    if (pane.anchor == null) pane.anchor = name;
  } else if (e.ctrlKey || e.metaKey) {
    if (pane.sel.has(name)) pane.sel.delete(name);
    else pane.sel.add(name);
    pane.anchor = name;
  } else {
    pane.sel = new Set([name]);
    pane.anchor = name;
  }
  render(pane);
}

export function listDown(pane, e) {
  closeMenu();
  if (e.button !== 0) return;
  const row = e.target.closest(".row");
  const onHandle = row && e.target.closest(".icon, .name");
  if (onHandle) prepareDrag(pane, row, e);
  else prepareBox(pane, row, e);
}

function prepareBox(pane, row, e) {
  const list = pane.dom.list;
  const rect0 = list.getBoundingClientRect();
  const start = { x: e.clientX - rect0.left, y: e.clientY - rect0.top + list.scrollTop };
  const toggle = e.ctrlKey || e.metaKey;
  const base = new Set(pane.sel);
  let box = null;
  let last = { x: e.clientX, y: e.clientY };
  let frame = 0;
  list.focus({ preventScroll: true });
  e.preventDefault();

  const update = () => {
    const rect = list.getBoundingClientRect();
    const cx = last.x - rect.left;
    const cy = last.y - rect.top + list.scrollTop;
    const x0 = Math.min(start.x, cx), x1 = Math.max(start.x, cx);
    const y0 = Math.min(start.y, cy), y1 = Math.max(start.y, cy);
    box.style.left = x0 + "px";
    box.style.top = y0 + "px";
    box.style.width = x1 - x0 + "px";
    box.style.height = y1 - y0 + "px";
    const touched = [];
    for (const r of list.querySelectorAll(".row")) {
      const top = r.offsetTop;
      if (top + r.offsetHeight > y0 && top < y1 && x1 > r.offsetLeft && x0 < r.offsetLeft + r.offsetWidth) touched.push(r.dataset.name);
    }
    const sel = toggle ? new Set(base) : new Set();
    for (const n of touched) {
      if (toggle && base.has(n)) sel.delete(n);
      else sel.add(n);
    }
    pane.sel = sel;
    for (const r of list.querySelectorAll(".row")) r.classList.toggle("selected", sel.has(r.dataset.name));
    renderFooter(pane);
  };
  const edge = () => {
    frame = 0;
    if (!box) return;
    const rect = list.getBoundingClientRect();
    let step = 0;
    if (last.y < rect.top + 28) step = -Math.ceil((rect.top + 28 - last.y) / 3);
    else if (last.y > rect.bottom - 28) step = Math.ceil((last.y - (rect.bottom - 28)) / 3);
    if (step) {
      list.scrollTop += step;
      update();
      frame = requestAnimationFrame(edge);
    }
  };
  const move = (m) => {
    last = { x: m.clientX, y: m.clientY };
    if (!box) {
      if (Math.hypot(m.clientX - e.clientX, m.clientY - e.clientY) < 5) return;
      box = el("div", "box");
      list.appendChild(box);
    }
    update();
    if (!frame) frame = requestAnimationFrame(edge);
  };
  const upHandler = (u) => {
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", upHandler);
    if (frame) cancelAnimationFrame(frame);
    if (box) {
      box.remove();
      box = null;
      const names = pane.view.map((x) => x.n).filter((n) => pane.sel.has(n));
      pane.anchor = names.length ? names[names.length - 1] : null;
      render(pane);
      return;
    }
    if (row) clickRow(pane, row.dataset.name, u);
    else if (!u.ctrlKey && !u.shiftKey && !u.metaKey) {
      pane.sel.clear();
      render(pane);
    }
  };
  document.addEventListener("mousemove", move);
  document.addEventListener("mouseup", upHandler);
}

let drag = null;

function prepareDrag(pane, row, e) {
  e.preventDefault();
  pane.dom.list.focus({ preventScroll: true });
  const name = row.dataset.name;
  const wasSelected = pane.sel.has(name);
  const entries = wasSelected ? selectedEntries(pane) : pane.view.filter((x) => x.n === name);
  const d = {
    pane, name, entries, started: false, startX: e.clientX, startY: e.clientY, ctrl: e.ctrlKey,
    paths: entries.map((x) => full(pane, x.n)), pull: null, target: null, out: false,
  };
  if (pane.side === "phone") {
    const files = entries.filter((x) => !x.d);
    const bytes = files.reduce((s, x) => s + (Number(x.s) || 0), 0);
    if (files.length === entries.length && bytes <= EARLY_PULL) d.pull = stage(pullList(pane, files));
  }
  drag = d;
  const move = (m) => dragMove(d, m);
  const upHandler = (u) => {
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", upHandler);
    dragEnd(d, u);
  };
  document.addEventListener("mousemove", move);
  document.addEventListener("mouseup", upHandler);
}

function pullList(pane, files) {
  return files.map((x) => ({ path: full(pane, x.n), size: Number(x.s) || 0, mtime: Number(x.m) || 0 }));
}

function dragMove(d, m) {
  if (d.out) return;
  if (!d.started) {
    if (Math.hypot(m.clientX - d.startX, m.clientY - d.startY) < 6) return;
    d.started = true;
    const pane = d.pane;
    if (!pane.sel.has(d.name)) {
      pane.sel = new Set([d.name]);
      pane.anchor = d.name;
      render(pane);
    }
    if (pane.side === "phone" && !d.pull) {
      const files = d.entries.filter((x) => !x.d);
      const bytes = files.reduce((s, x) => s + (Number(x.s) || 0), 0);
      d.pull = files.length === d.entries.length && bytes <= DRAG_OUT_LIMIT ? stage(pullList(pane, files)) : Promise.resolve(null);
    }
    document.body.classList.add("dragging-items");
  }
  const ctrl = m.ctrlKey;
  d.ctrl = ctrl;
  if (m.clientX <= 0 || m.clientY <= 0 || m.clientX >= window.innerWidth - 1 || m.clientY >= window.innerHeight - 1) {
    dragOut(d);
    return;
  }
  setDragTarget(d, findTarget(d, m.clientX, m.clientY));
  const ghost = $("ghost");
  ghost.hidden = false;
  ghost.style.left = m.clientX + 14 + "px";
  ghost.style.top = m.clientY + 10 + "px";
  const what = d.entries.length > 1 ? d.entries.length + " 项" : d.entries[0].n;
  if (d.target) {
    const verb = d.target.side !== d.pane.side ? (d.target.side === "phone" ? "发送到手机" : "保存到电脑")
      : ctrl ? "复制到" : "移动到";
    ghost.textContent = what + " → " + verb + " " + d.target.label;
  } else {
    ghost.textContent = what;
  }
}

function findTarget(d, x, y) {
  const hit = document.elementFromPoint(x, y);
  if (!hit) return null;
  const paneEl = hit.closest(".pane");
  if (!paneEl) return null;
  const pane = panes[paneEl.dataset.side];
  if (!ready(pane) || !hasFolder(pane) || pane.error) return null;
  const same = pane === d.pane;
  const crumbOrChip = hit.closest(".crumb, .chip");
  if (crumbOrChip) {
    const p = crumbOrChip.dataset.path;
    if (p && !(same && p === pane.path) && !(pane.side === "pc" && p === "")) {
      return { side: pane.side, path: p, label: crumbOrChip.textContent, el: crumbOrChip };
    }
    return null;
  }
  const row = hit.closest(".row");
  if (row && row.dataset.kind === "folder" && !(same && d.paths.includes(row.dataset.path))) {
    return { side: pane.side, path: row.dataset.path, label: row.dataset.name, el: row };
  }
  if (!same && hit.closest(".pane-body, .columns, .foot")) {
    return { side: pane.side, path: pane.path, label: "当前文件夹", el: pane.dom.list };
  }
  return null;
}

function setDragTarget(d, t) {
  if (d.target && d.target.el) d.target.el.classList.remove("drop-target");
  d.target = t;
  if (t && t.el) t.el.classList.add("drop-target");
}

function clearDragLook(d) {
  setDragTarget(d, null);
  $("ghost").hidden = true;
  document.body.classList.remove("dragging-items");
}

function dragEnd(d, u) {
  if (drag === d) drag = null;
  if (d.out) return;
  if (!d.started) {
    clickRow(d.pane, d.name, u);
    return;
  }
  const t = d.target;
  clearDragLook(d);
  if (!t) return;
  const same = t.side === d.pane.side;
  pasteInto({ side: d.pane.side, paths: d.paths, mv: same && !u.ctrlKey }, t.side, t.path);
}

function dragOut(d) {
  d.out = true;
  S.dragOut = true;
  clearDragLook(d);
  const local = d.pane.side === "pc" ? Promise.resolve(d.paths) : (d.pull || Promise.resolve(null));
  local.then((paths) => {
    if (!paths || !paths.length) {
      toast("手机上的文件夹或超过 300 MB 的文件请用「发送到电脑」", "error");
      return null;
    }
    return invoke("os_drag", { paths }).then((ran) => {
      if (ran === false) toast("文件已准备好，再拖一次即可");
    }, (err) => toast(String(err), "error"));
  }).finally(() => {
    setTimeout(() => {
      S.dragOut = false;
    }, 500);
  });
}
