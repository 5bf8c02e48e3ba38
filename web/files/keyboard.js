// The keyboard of the file manager: the active pane's selection, opening,
// going back, forward and up, and the commands of its menu.
import { back, forward, refresh, up } from "./loading.js";
import { answerDialog, closeMenu, dialogOpen } from "./menus.js";
import { copy, cut, newFolder, openEntry, paste, remove, rename } from "./operations.js";
import { S, other, panes, render, setActive } from "./state.js";

function moveSelection(pane, step, extend) {
  if (!pane.view.length) return;
  const names = pane.view.map((e) => e.n);
  const at = pane.anchor != null ? names.indexOf(pane.anchor) : -1;
  const next = at < 0 ? 0 : Math.max(0, Math.min(names.length - 1, at + step));
  const name = names[next];
  if (extend) pane.sel.add(name);
  else pane.sel = new Set([name]);
  pane.anchor = name;
  render(pane, name);
}

export function onKey(e) {
  if (dialogOpen()) {
    if (e.key === "Escape") {
      e.preventDefault();
      answerDialog(null);
    }
    return;
  }
  const t = e.target;
  if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT")) return;
  const pane = panes[S.active];
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key;
  let handled = true;
  if (key === "Escape") {
    closeMenu();
    pane.sel.clear();
    render(pane);
  } else if (key === "Tab" && S.layout === "both") {
    setActive(other(pane.side));
    panes[S.active].dom.list.focus();
  } else if (key === "Enter" && pane.sel.size === 1) {
    openEntry(pane, Array.from(pane.sel)[0]);
  } else if (key === "Backspace" || (e.altKey && key === "ArrowUp")) {
    up(pane);
  } else if (e.altKey && key === "ArrowLeft") {
    back(pane);
  } else if (e.altKey && key === "ArrowRight") {
    forward(pane);
  } else if (key === "ArrowDown" || key === "ArrowUp") {
    moveSelection(pane, key === "ArrowDown" ? 1 : -1, e.shiftKey);
  } else if (key === "Delete") {
    remove(pane);
  } else if (key === "F2") {
    rename(pane);
  } else if (key === "F5") {
    refresh(pane);
  } else if (ctrl && e.shiftKey && (key === "N" || key === "n")) {
    newFolder(pane);
  } else if (ctrl && (key === "a" || key === "A")) {
    pane.sel = new Set(pane.view.map((x) => x.n));
    render(pane);
  } else if (ctrl && (key === "c" || key === "C")) {
    copy(pane);
  } else if (ctrl && (key === "x" || key === "X")) {
    cut(pane);
  } else if (ctrl && (key === "v" || key === "V")) {
    paste(pane);
  } else if (ctrl && (key === "f" || key === "F")) {
    pane.dom.filter.focus();
  } else {
    handled = false;
  }
  if (handled) e.preventDefault();
}
