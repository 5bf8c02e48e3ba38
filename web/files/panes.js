// Building a pane: its head (navigation, breadcrumbs that turn into a field
// on a click, the filter, the places row), column heads, list, status, hint,
// selection bar and footer, with their handlers.
import { call } from "../lib/bridge.js";
import { button, el } from "../lib/dom.js";
import { nextSort, typedPath } from "./rules.js";
import { back, forward, go, refresh, up } from "./loading.js";
import { closeMenu } from "./menus.js";
import { listDown } from "./mouse.js";
import { openEntry, paneMenu } from "./operations.js";
import { toggleFavourite } from "./places.js";
import { S, hasFolder, panes, render, setActive } from "./state.js";

export function buildPane(side) {
  const pane = panes[side];
  const root = el("section", "pane");
  root.id = "pane-" + side;
  root.dataset.side = side;

  const head = el("div", "pane-head");
  const title = el("div", "pane-title");
  if (side === "pc") title.append(el("span", "dot on"), el("span", "pane-name", "电脑"));
  head.appendChild(title);

  const nav = el("div", "nav");
  const bBack = button("nav-btn", "←", "后退 (Alt+←)", () => back(pane));
  const bFwd = button("nav-btn", "→", "前进 (Alt+→)", () => forward(pane));
  const bUp = button("nav-btn", "↑", "上一级 (Alt+↑)", () => up(pane));
  const bRefresh = button("nav-btn", "⟳", "刷新 (F5)", () => refresh(pane));
  const crumbsBar = el("div", "crumbs");
  const bStar = button("nav-btn star", "☆", "收藏这个文件夹", () => toggleFavourite(pane, pane.path));
  const bHidden = button("nav-btn hidden-toggle", "◌", "显示隐藏文件", () => {
    pane.showHidden = !pane.showHidden;
    render(pane);
  });
  nav.append(bBack, bFwd, bUp, bRefresh, crumbsBar, bStar, bHidden);
  let bReveal = null;
  if (side === "pc") {
    bReveal = button("nav-btn", "↗", "在文件管理器中打开当前文件夹", () => {
      if (hasFolder(pane)) call("local_open", { path: pane.path }).catch(() => {});
    });
    nav.appendChild(bReveal);
  }
  const filter = el("input", "filter");
  filter.type = "search";
  filter.placeholder = "筛选";
  filter.spellcheck = false;
  nav.appendChild(filter);
  head.appendChild(nav);

  const places = el("div", "places");
  head.appendChild(places);
  root.appendChild(head);

  const columns = el("div", "columns");
  const cols = {};
  for (const [key, label] of [["n", "名称"], ["m", "修改时间"], ["s", "大小"]]) {
    const c = button("col col-" + key, label, null, () => {
      pane.sort = nextSort(pane.sort, key);
      render(pane);
    });
    c.dataset.key = key;
    cols[key] = c;
    columns.appendChild(c);
  }
  root.appendChild(columns);

  const list = el("div", "list");
  list.tabIndex = 0;
  const status = el("div", "status");
  const hint = el("div", "drop-hint");
  hint.hidden = true;
  const body = el("div", "pane-body");
  body.append(list, status, hint);
  root.appendChild(body);

  const selbar = el("div", "selbar");
  selbar.hidden = true;
  root.appendChild(selbar);

  const foot = el("div", "foot");
  const count = el("span", "count");
  const free = el("span", "free");
  foot.append(count, free);
  root.appendChild(foot);

  pane.dom = { root, title, bBack, bFwd, bUp, bRefresh, crumbsBar, bStar, bHidden, bReveal, filter, places, cols, list, status, hint, selbar, count, free };

  root.addEventListener("mousedown", () => setActive(side), true);
  filter.addEventListener("input", () => {
    pane.filter = filter.value;
    render(pane);
  });
  filter.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      filter.value = "";
      pane.filter = "";
      render(pane);
      list.focus();
    } else if (e.key === "ArrowDown" || e.key === "Enter") {
      e.preventDefault();
      list.focus();
      if (pane.sel.size === 0 && pane.view.length) {
        pane.sel = new Set([pane.view[0].n]);
        pane.anchor = pane.view[0].n;
        render(pane);
      }
    }
  });
  // Scrolled back to its start by hand, the bar no longer fades it.
  crumbsBar.addEventListener("scroll", () => {
    crumbsBar.classList.toggle("cut", crumbsBar.scrollLeft > 0);
  });
  crumbsBar.addEventListener("click", (e) => {
    if (e.target === crumbsBar) editCrumbs(pane);
  });
  list.addEventListener("mousedown", (e) => listDown(pane, e));
  list.addEventListener("dblclick", (e) => {
    const row = e.target.closest(".row");
    if (row) openEntry(pane, row.dataset.name);
  });
  list.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    const row = e.target.closest(".row");
    if (row && !pane.sel.has(row.dataset.name)) {
      pane.sel = new Set([row.dataset.name]);
      pane.anchor = row.dataset.name;
    } else if (!row) {
      pane.sel.clear();
    }
    render(pane);
    paneMenu(pane, e.clientX, e.clientY);
  });
  list.addEventListener("scroll", closeMenu);
  root.addEventListener("contextmenu", (e) => {
    if (!e.target.closest("input, textarea, .list")) e.preventDefault();
  });
  return root;
}

function editCrumbs(pane) {
  if (pane.path == null) return;
  const bar = pane.dom.crumbsBar;
  const input = el("input", "crumb-edit");
  input.type = "text";
  input.value = pane.path;
  input.spellcheck = false;
  bar.replaceChildren(input);
  input.focus();
  input.select();
  let done = false;
  const finish = (open) => {
    if (done) return;
    done = true;
    const home = S.pcPlaces && S.pcPlaces.home;
    const target = open ? typedPath(pane.side, input.value, pane.path, home) : null;
    input.remove();
    if (target != null) go(pane, target);
    else render(pane);
  };
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") finish(true);
    else if (e.key === "Escape") finish(false);
  });
  input.addEventListener("blur", () => finish(false));
}
