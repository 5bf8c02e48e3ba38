// The places row of each pane and the favourites: favourite folders, then the
// built-in places not hidden, in the order the user dragged them to; kept in
// the page's storage per side (and per phone).
import { el, toast } from "../lib/dom.js";
import { dropSlot, hostStoredPaths, lastPiece, movedOrder, parseStored, pcPlaces, phonePlaces, placesRow } from "./rules.js";
import { go } from "./loading.js";
import { dialog, openMenu } from "./menus.js";
import { S, panes, ready, render, renderAll, setActive } from "./state.js";

function readStore(key, empty) {
  if (!key) return empty;
  try {
    return parseStored(localStorage.getItem(key), empty);
  } catch (e) {
    return empty;
  }
}

function writeStore(key, value) {
  if (!key) return;
  try {
    if (value == null) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    // A full or refused store keeps nothing; the page goes on.
  }
}

function storeKey(kind, side) {
  if (side === "pc") return "fm." + kind + ".pc";
  return S.phone ? "fm." + kind + ".phone." + S.phone : null;
}

// The PC's favourites, order and hidden places as the page once stored them,
// in the drive form ("C:\Users\me"), are rewritten once as host paths by
// the drive map of local_places; those whose drive is gone are dropped.
export function convertStoredPcPaths(drives) {
  for (const kind of ["fav", "order", "hidden"]) {
    const key = storeKey(kind, "pc");
    const { list, changed } = hostStoredPaths(readStore(key, []), drives);
    if (changed) writeStore(key, list);
  }
}

export function favourites(side) {
  return readStore(storeKey("fav", side), []).filter((f) => f && typeof f.path === "string");
}

function builtinPlaces(side) {
  return side === "pc" ? pcPlaces(S.pcPlaces) : S.phone ? phonePlaces(S.phoneRoots) : [];
}

function placeChips(side) {
  return placesRow(favourites(side), builtinPlaces(side), readStore(storeKey("hidden", side), []),
    readStore(storeKey("order", side), []));
}

export function renderPlaces(pane) {
  const row = pane.dom.places;
  if (row.classList.contains("dragging")) return;
  row.replaceChildren();
  if (!ready(pane)) return;
  for (const c of placeChips(pane.side)) {
    const chip = el("button", "chip" + (c.fav ? " fav" : "") + (c.unreachable ? " unreachable" : "") + (c.path === pane.path ? " current" : ""), (c.fav ? "★ " : "") + c.name + (c.unreachable ? "（无法访问）" : ""));
    chip.type = "button";
    // A place that did not answer is still offered: it may answer again.
    chip.title = c.unreachable ? "无法访问「" + c.name + "」：" + c.path : c.path;
    chip.dataset.path = c.path;
    chip.addEventListener("mousedown", (e) => chipDown(pane, chip, e));
    chip.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      chipMenu(pane, c, e.clientX, e.clientY);
    });
    row.appendChild(chip);
  }
}

function chipDown(pane, chip, e) {
  if (e.button !== 0) return;
  e.preventDefault();
  const row = pane.dom.places;
  const chips = Array.from(row.querySelectorAll(".chip"));
  const startX = e.clientX;
  const startY = e.clientY;
  let dragging = false;
  let marker = null;
  let slot = 0;
  const move = (m) => {
    if (!dragging && Math.max(Math.abs(m.clientX - startX), Math.abs(m.clientY - startY)) < 6) return;
    if (!dragging) {
      dragging = true;
      row.classList.add("dragging");
      chip.classList.add("lifted");
      marker = el("span", "chip-marker");
    }
    slot = dropSlot(chips.map((c) => c.getBoundingClientRect()), m.clientX, m.clientY);
    if (slot < chips.length) row.insertBefore(marker, chips[slot]);
    else row.appendChild(marker);
  };
  const upHandler = () => {
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", upHandler);
    if (!dragging) {
      const path = chip.dataset.path;
      if (path !== pane.path) go(pane, path);
      return;
    }
    row.classList.remove("dragging");
    writeStore(storeKey("order", pane.side), movedOrder(chips.map((c) => c.dataset.path), chips.indexOf(chip), slot));
    render(pane);
  };
  document.addEventListener("mousemove", move);
  document.addEventListener("mouseup", upHandler);
}

function restorePlaces(side) {
  writeStore(storeKey("order", side), null);
  writeStore(storeKey("hidden", side), null);
  render(panes[side]);
}

function chipMenu(pane, chip, x, y) {
  setActive(pane.side);
  const items = [{ label: "打开", action: () => go(pane, chip.path) }];
  if (chip.fav) {
    items.push({ label: "重命名收藏", action: () => renameFavourite(pane.side, chip) },
      { label: "取消收藏", action: () => toggleFavourite(pane, chip.path) });
  } else {
    items.push({ label: "隐藏这个位置", action: () => {
      const hidden = readStore(storeKey("hidden", pane.side), []);
      if (!hidden.includes(chip.path)) hidden.push(chip.path);
      writeStore(storeKey("hidden", pane.side), hidden);
      render(pane);
    } });
  }
  items.push({ label: "恢复默认位置和顺序", action: () => restorePlaces(pane.side) });
  openMenu(items, x, y);
}

export function toggleFavourite(pane, path) {
  if (path == null || !ready(pane)) return;
  const key = storeKey("fav", pane.side);
  const favs = favourites(pane.side);
  if (favs.some((f) => f.path === path)) {
    writeStore(key, favs.filter((f) => f.path !== path));
  } else {
    const name = lastPiece(path, pane.side);
    favs.push({ name, path });
    writeStore(key, favs);
    toast("已收藏「" + name + "」");
  }
  renderAll();
}

function renameFavourite(side, chip) {
  dialog({ title: "重命名收藏", value: chip.name, ok: "保存" }).then((name) => {
    if (!name) return;
    const favs = favourites(side).map((f) => (f.path === chip.path ? { name, path: f.path } : f));
    writeStore(storeKey("fav", side), favs);
    renderAll();
  });
}
