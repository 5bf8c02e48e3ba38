// What the file manager does with files: opening, a new folder, renaming,
// deleting (the PC's to the Trash), copy, cut and paste within a side, across
// sides (a transfer job) and to other programs (the system clipboard, phone
// files staged first), sending to the other pane, and the list's menu.
import { call, invoke } from "../lib/bridge.js";
import { $, el, toast, waitingToast } from "../lib/dom.js";
import { deleteLabel, insideSources, nameProblem, pcPlaces, placeNameOf, renameRange } from "./rules.js";
import { go, load, refresh, reloadSide } from "./loading.js";
import { dialog, openMenu } from "./menus.js";
import { favourites, toggleFavourite } from "./places.js";
import { S, full, hasFolder, otherTarget, ready, render, renderAll, selectedEntries, selectedPaths, setActive } from "./state.js";

const CLIP_LIMIT = 1024 * 1024 * 1024;
const SLOW_COPY = 4 * 1024 * 1024;
// A PC folder that has not answered an operation by then is shown waited for.
const SLOW_ANSWER = 1500;

// An operation on a PC folder that may lie on a mount that does not answer:
// after a moment the page says what it waits for, until the answer (or the
// error, in the program's words) comes.
function waitingOn(done, doing, path) {
  let note = null;
  const timer = setTimeout(() => {
    note = waitingToast(doing + "，正在等待「" + placeNameOf(path, pcPlaces(S.pcPlaces)) + "」响应…");
  }, SLOW_ANSWER);
  const end = () => {
    clearTimeout(timer);
    if (note) note.done();
  };
  done.then(end, end);
  return done;
}

export function openEntry(pane, name) {
  const e = pane.view.find((x) => x.n === name);
  if (!e) return;
  const path = full(pane, e.n);
  if (e.d) {
    go(pane, path);
  } else if (pane.side === "phone") {
    toast("正在打开 " + e.n + "…");
    call("phone_open", { peer: S.phone, path }).catch(() => {});
  } else {
    call("local_open", { path }).catch(() => {});
  }
}

export function newFolder(pane) {
  if (!ready(pane) || !hasFolder(pane)) return;
  dialog({ title: "新建文件夹", value: "新建文件夹", ok: "新建" }).then((name) => {
    if (!name) return;
    const bad = nameProblem(name);
    if (bad) {
      toast(bad, "error");
      return;
    }
    const path = full(pane, name);
    const done = pane.side === "phone"
      ? call("phone_fs", { peer: S.phone, op: "mkdir", args: { path } })
      : waitingOn(call("local_mkdir", { path }), "正在新建文件夹", path);
    done.then(() => load(pane, { select: name }), () => {});
  });
}

export function rename(pane) {
  if (pane.sel.size !== 1) return;
  const e = selectedEntries(pane)[0];
  if (!e) return;
  dialog({ title: "重命名", value: e.n, range: renameRange(e.n, !!e.d), ok: "重命名" }).then((name) => {
    if (!name || name === e.n) return;
    const bad = nameProblem(name);
    if (bad) {
      toast(bad, "error");
      return;
    }
    const from = full(pane, e.n);
    const to = full(pane, name);
    const done = pane.side === "phone"
      ? call("phone_fs", { peer: S.phone, op: "rename", args: { path: from, to } })
      : waitingOn(call("local_rename", { path: from, to }), "正在重命名", from);
    done.then(() => load(pane, { select: name }), () => {});
  });
}

export function remove(pane) {
  if (pane.sel.size === 0) return;
  const chosen = selectedEntries(pane);
  const label = deleteLabel(chosen.map((e) => e.n));
  const paths = chosen.map((e) => full(pane, e.n));
  const phone = pane.side === "phone";
  dialog(phone
    ? { title: "永久删除？", text: label + "会从手机上永久删除，无法恢复。", ok: "删除", danger: true }
    : { title: "移到回收站？", text: label + "会被移到回收站，需要时可以从回收站还原。", ok: "移到回收站", danger: true })
    .then((yes) => {
      if (!yes) return;
      const done = phone
        ? call("phone_fs", { peer: S.phone, op: "delete", args: { paths } })
        : waitingOn(call("local_delete", { paths }), "正在移到回收站", paths[0]);
      done.catch(() => {}).then(() => load(pane));
    });
}

function setClip(clip) {
  S.clip = clip;
  renderAll();
}

export function copy(pane) {
  if (pane.sel.size === 0) return;
  const chosen = selectedEntries(pane);
  const paths = chosen.map((e) => full(pane, e.n));
  setClip({ side: pane.side, paths, mv: false });
  let local;
  if (pane.side === "pc") {
    local = Promise.resolve(paths);
  } else {
    const files = chosen.filter((e) => !e.d);
    const bytes = files.reduce((s, e) => s + (Number(e.s) || 0), 0);
    if (files.length !== chosen.length) {
      toast("已复制，可在本窗口粘贴（手机上的文件夹不能直接粘贴到其他应用）");
      return;
    }
    if (bytes > CLIP_LIMIT) {
      toast("已复制，可在本窗口粘贴（超过 1 GB 的文件不能直接粘贴到其他应用）");
      return;
    }
    if (files.some((e) => (Number(e.s) || 0) > SLOW_COPY)) toast("正在从手机取文件…");
    local = stage(files.map((e) => ({ path: full(pane, e.n), size: Number(e.s) || 0, mtime: Number(e.m) || 0 })));
  }
  local.then((list) => {
    if (!list) return;
    call("os_copy", { paths: list }).then((seq) => {
      if (typeof seq === "number") S.ownSeq = seq;
      toast("已复制 " + list.length + " 项，可粘贴到本窗口或其他应用");
    }, () => {});
  }, () => {});
}

// Phone files pulled into private folders: their local paths, or null.
export function stage(files) {
  return invoke("stage_phone", { peer: S.phone, files }).then((l) => (Array.isArray(l) ? l : null), () => null);
}

export function cut(pane) {
  if (pane.sel.size === 0) return;
  const paths = selectedPaths(pane);
  setClip({ side: pane.side, paths, mv: true });
  toast("已剪切 " + paths.length + " 项，到目标文件夹按 Ctrl+V");
}

export function paste(pane) {
  if (!ready(pane) || !hasFolder(pane)) return;
  const folder = pane.path;
  invoke("os_clip_files", { since: S.ownSeq }).catch(() => null).then((files) => {
    if (Array.isArray(files) && files.length) pasteInto({ side: "pc", paths: files, mv: false }, pane.side, folder);
    else if (S.clip) pasteInto(S.clip, pane.side, folder);
  });
}

export function pasteInto(src, side, folder) {
  if (src.side === side) {
    if (insideSources(folder, src.paths, side)) {
      toast("不能放进它自己里面", "error");
      return Promise.resolve();
    }
    const done = side === "phone"
      ? call("phone_fs", { peer: S.phone, op: src.mv ? "move" : "copy", args: { paths: src.paths, dir: folder } })
      : waitingOn(call("local_paste", { paths: src.paths, dir: folder, mv: src.mv }), "正在粘贴", folder);
    return done.catch(() => {}).then(() => {
      if (S.clip === src && src.mv) S.clip = null;
      reloadSide(side);
      renderAll();
    });
  }
  if (!S.phone) {
    toast("手机未连接", "error");
    return Promise.resolve();
  }
  const job = { dir: side === "phone" ? "up" : "down", peer: S.phone, paths: src.paths, dest: folder, mv: src.mv };
  return call("queue_add", { job }).then(() => {
    if (S.clip === src && src.mv) S.clip = null;
    S.panelOpen = false;
    $("panel").hidden = false;
    $("panel-list-wrap").hidden = true;
    renderAll();
  }, () => {});
}

export function sendOver(pane) {
  const target = otherTarget(pane);
  if (!target) {
    toast(pane.side === "phone" ? "先在左侧打开一个电脑文件夹" : "手机未连接", "error");
    return;
  }
  pasteInto({ side: pane.side, paths: selectedPaths(pane), mv: false }, target.side, target.path);
  pane.sel.clear();
  render(pane);
}

function copyPaths(pane) {
  const text = selectedPaths(pane).join("\n");
  const shown = () => toast("已复制路径");
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(shown, () => fallbackCopy(text) && shown());
  } else if (fallbackCopy(text)) {
    shown();
  }
}

function fallbackCopy(text) {
  const t = el("textarea");
  t.value = text;
  document.body.appendChild(t);
  t.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch (e) {
    ok = false;
  }
  t.remove();
  return ok;
}

export function paneMenu(pane, x, y) {
  setActive(pane.side);
  const chosen = selectedEntries(pane);
  const k = chosen.length;
  const items = [];
  if (k) {
    const oneFolder = k === 1 && chosen[0].d;
    items.push({ label: oneFolder ? "打开文件夹" : "打开", hint: "Enter", disabled: k !== 1, action: () => openEntry(pane, chosen[0].n) });
  }
  if (k) {
    items.push({ label: pane.side === "phone" ? "发送到电脑" : "发送到手机", disabled: !otherTarget(pane), action: () => sendOver(pane) },
      "sep",
      { label: "复制", hint: "Ctrl+C", action: () => copy(pane) },
      { label: "剪切", hint: "Ctrl+X", action: () => cut(pane) });
  }
  let pasteLabel = "粘贴";
  if (S.clip) {
    pasteLabel = "粘贴 " + S.clip.paths.length + " 项";
    if (S.clip.side !== pane.side) pasteLabel += S.clip.side === "pc" ? "（从电脑）" : "（从手机）";
  }
  items.push({ label: pasteLabel, hint: "Ctrl+V", disabled: !ready(pane) || !hasFolder(pane), action: () => paste(pane) });
  if (k) {
    items.push("sep");
    if (k === 1 && chosen[0].d) {
      const p = full(pane, chosen[0].n);
      const fav = favourites(pane.side).some((f) => f.path === p);
      items.push({ label: fav ? "取消收藏" : "添加到收藏", action: () => toggleFavourite(pane, p) });
    }
    items.push({ label: "重命名", hint: "F2", disabled: k !== 1, action: () => rename(pane) },
      { label: "复制路径", action: () => copyPaths(pane) });
    if (pane.side === "pc") {
      const first = full(pane, chosen[0].n);
      items.push({ label: "在文件管理器中显示", action: () => call("local_reveal", { path: first }).catch(() => {}) });
    }
    items.push({ label: "删除", hint: "Delete", danger: true, action: () => remove(pane) });
  }
  if (!k) {
    items.push("sep");
    if (hasFolder(pane)) {
      const fav = favourites(pane.side).some((f) => f.path === pane.path);
      items.push({ label: fav ? "取消收藏当前文件夹" : "收藏当前文件夹", action: () => toggleFavourite(pane, pane.path) });
    }
    items.push({ label: "新建文件夹", hint: "Ctrl+Shift+N", disabled: !ready(pane) || !hasFolder(pane), action: () => newFolder(pane) });
    if (pane.side === "pc" && hasFolder(pane)) {
      items.push({ label: "在文件管理器中打开", action: () => call("local_open", { path: pane.path }).catch(() => {}) });
    }
    items.push({ label: "刷新", hint: "F5", action: () => refresh(pane) });
  }
  openMenu(items, x, y);
}
