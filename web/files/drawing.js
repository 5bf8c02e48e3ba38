// Drawing a pane from its state: the buttons, the breadcrumbs, the places row,
// the column heads, the rows, the status in place of an empty list, the
// footer and the selection bar; and which pane is active. Other modules ask
// for it through render() of state.js.
import { button, el } from "../lib/dom.js";
import { errorParts, formatDate } from "../lib/format.js";
import { crumbs, footerText, freeText, kindOf, parentOf, sizeText, viewOf } from "./rules.js";
import { go, load } from "./loading.js";
import { copy, cut, remove, rename, sendOver } from "./operations.js";
import { setPhone } from "./phone.js";
import { favourites, renderPlaces } from "./places.js";
import { S, full, hasFolder, otherTarget, panes, ready, render, selectedEntries, volumes } from "./state.js";
import { observeThumbs, thumbInto } from "./thumbs.js";

// A path longer than the bar shows its end, the current folder, with the cut
// start faded. It is pinned again whenever the bar or the current folder's
// name changes size: a narrower window, a pane shown later, fonts arriving.
function pinCrumbs(bar) {
  bar.scrollLeft = bar.scrollWidth;
  bar.classList.toggle("cut", bar.scrollLeft > 0);
}

const crumbSizes = new ResizeObserver((entries) => {
  for (const e of entries) {
    const bar = e.target.closest(".crumbs");
    if (bar) pinCrumbs(bar);
  }
});

function watchCrumbs(bar) {
  if (bar.watchedCrumb) crumbSizes.unobserve(bar.watchedCrumb);
  bar.watchedCrumb = bar.lastElementChild;
  crumbSizes.observe(bar);
  if (bar.watchedCrumb) crumbSizes.observe(bar.watchedCrumb);
  pinCrumbs(bar);
}

export function drawPane(pane, reveal) {
  const d = pane.dom;
  if (!d) return;
  pane.view = viewOf(pane.entries, { filter: pane.filter, showHidden: pane.showHidden, key: pane.sort.key, dir: pane.sort.dir });
  const names = new Set(pane.view.map((e) => e.n));
  for (const n of Array.from(pane.sel)) if (!names.has(n)) pane.sel.delete(n);
  d.root.classList.toggle("active", S.active === pane.side);

  const volumesNow = volumes();
  d.bBack.disabled = !pane.back.length;
  d.bFwd.disabled = !pane.fwd.length;
  d.bUp.disabled = pane.path == null || parentOf(pane.side, pane.path, volumesNow) == null;
  d.bRefresh.disabled = pane.path == null;
  const fav = hasFolder(pane) && favourites(pane.side).some((f) => f.path === pane.path);
  d.bStar.disabled = !hasFolder(pane) || !ready(pane);
  d.bStar.textContent = fav ? "★" : "☆";
  d.bStar.title = fav ? "取消收藏这个文件夹" : "收藏这个文件夹";
  d.bHidden.classList.toggle("on", pane.showHidden);
  if (d.bReveal) d.bReveal.disabled = !hasFolder(pane);

  if (!d.crumbsBar.querySelector(".crumb-edit")) {
    d.crumbsBar.replaceChildren();
    if (pane.path != null) {
      for (const c of crumbs(pane.side, pane.path, volumesNow)) {
        const b = button("crumb", c.label, c.path, () => {
          if (c.path !== pane.path) go(pane, c.path);
        });
        b.dataset.path = c.path;
        d.crumbsBar.appendChild(b);
      }
      watchCrumbs(d.crumbsBar);
    }
  }

  renderPlaces(pane);
  for (const key of ["n", "m", "s"]) {
    const c = d.cols[key];
    const label = { n: "名称", m: "修改时间", s: "大小" }[key];
    c.textContent = pane.sort.key === key ? label + (pane.sort.dir > 0 ? " ▲" : " ▼") : label;
  }
  renderRows(pane);
  renderStatus(pane);
  renderFooter(pane);
  renderSelbar(pane);
  if (reveal != null) scrollToName(pane, reveal);
}

// Rows are rebuilt only when what they show changes; a change of the
// selection repaints them in place, so a double click meets the same row.
function renderRows(pane) {
  const d = pane.dom;
  const list = d.list;
  const cutSig = S.clip && S.clip.mv && S.clip.side === pane.side ? S.clip.paths.join("\n") : "";
  const sig = [pane.gen, pane.path, pane.filter, pane.showHidden, pane.sort.key, pane.sort.dir, cutSig, S.phone].join("\u0000");
  if (sig === pane.rowSig) {
    for (const row of list.querySelectorAll(".row")) row.classList.toggle("selected", pane.sel.has(row.dataset.name));
    return;
  }
  pane.rowSig = sig;
  const top = list.scrollTop;
  for (const row of Array.from(list.querySelectorAll(".row"))) row.remove();
  const thumbsWanted = pane.side === "phone" && S.phone != null;
  if (thumbsWanted) observeThumbs(list);
  const cut = S.clip && S.clip.mv && S.clip.side === pane.side ? new Set(S.clip.paths) : null;
  const now = Date.now();
  for (const e of pane.view) {
    const row = el("div", "row");
    const path = full(pane, e.n);
    const kind = kindOf(e);
    row.dataset.name = e.n;
    row.dataset.path = path;
    row.dataset.kind = kind;
    if (pane.sel.has(e.n)) row.classList.add("selected");
    if (cut && cut.has(path)) row.classList.add("cut");
    const icon = el("span", "icon icon-" + kind);
    const name = el("span", "name", e.label != null ? e.label : e.n);
    name.title = e.n;
    row.append(icon, name, el("span", "date", formatDate(e.m, now)), el("span", "size", sizeText(e, pane.side)));
    list.appendChild(row);
    if (thumbsWanted && (kind === "img" || kind === "vid")) thumbInto(row, icon, path, e.m);
  }
  list.scrollTop = top;
}

function renderStatus(pane) {
  const st = pane.dom.status;
  st.replaceChildren();
  st.hidden = false;
  if (pane.side === "phone" && !S.phone) {
    const peers = (S.app && Array.isArray(S.app.peers)) ? S.app.peers : [];
    st.append(el("div", "status-title", "手机未连接"),
      el("div", "status-text", peers.length
        ? "打开手机上的 Zelto，确认手机服务在运行、和电脑在同一网络。"
        : "还没有配对的手机。在主窗口点「添加设备」。"));
    return;
  }
  if (pane.loading) {
    st.append(el("div", "status-text loading", "正在加载…"));
    return;
  }
  if (pane.error != null) {
    const { text, detail } = errorParts(pane.error);
    st.append(el("div", "status-title", "无法打开"), el("div", "status-text error-text", text));
    if (detail) st.appendChild(el("div", "status-detail", detail));
    st.appendChild(button("retry", "重试", null, () => (pane.path != null ? load(pane) : setPhone(S.phone))));
    return;
  }
  if (pane.path != null && pane.view.length === 0) {
    if (pane.filter) st.append(el("div", "status-title", "没有匹配的项目"));
    else st.append(el("div", "status-title", "空文件夹"), el("div", "status-text", "拖入文件，或从另一侧发送到这里"));
    return;
  }
  st.hidden = true;
}

export function renderFooter(pane) {
  const d = pane.dom;
  if (pane.path == null) {
    d.count.textContent = "";
    d.free.textContent = "";
    return;
  }
  // A folder still loading has no count yet: "0 项" would read as empty.
  d.count.textContent = pane.loading ? "" : footerText(pane.view, selectedEntries(pane), pane.side);
  d.free.textContent = pane.side === "phone" ? freeText(pane.path, volumes()) : "";
}

export function renderSelbar(pane) {
  const bar = pane.dom.selbar;
  bar.replaceChildren();
  if (pane.sel.size === 0) {
    bar.hidden = true;
    return;
  }
  bar.hidden = false;
  const target = otherTarget(pane);
  const send = button("send main", pane.side === "pc" ? "发送到手机" : "发送到电脑", null, () => sendOver(pane));
  if (target) send.title = "发送到 " + target.path;
  else {
    send.disabled = true;
    send.title = pane.side === "pc" ? "手机不可用" : "电脑不可用";
  }
  bar.append(el("span", "selcount", "已选 " + pane.sel.size + " 项"), send,
    button("sb-copy", "复制", "复制 (Ctrl+C)", () => copy(pane)),
    button("sb-cut", "剪切", "剪切 (Ctrl+X)", () => cut(pane)));
  if (pane.sel.size === 1) bar.appendChild(button("sb-rename", "重命名", "重命名 (F2)", () => rename(pane)));
  bar.append(button("sb-delete danger", "删除", "删除 (Delete)", () => remove(pane)),
    button("sb-clear", "✕", "取消选择 (Esc)", () => {
      pane.sel.clear();
      render(pane);
    }));
}

function scrollToName(pane, name) {
  for (const row of pane.dom.list.querySelectorAll(".row")) {
    if (row.dataset.name === name) {
      row.scrollIntoView({ block: "nearest" });
      return;
    }
  }
}

export function drawActive() {
  panes.pc.dom.root.classList.toggle("active", S.active === "pc");
  panes.phone.dom.root.classList.toggle("active", S.active === "phone");
}
