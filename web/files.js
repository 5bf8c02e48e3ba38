// The file manager: the PC on one side, the chosen phone on the other.
// Every text that comes from outside (names, volume names, error texts) is
// set through textContent or attributes only.
(function () {
  "use strict";
  const R = window.ZeltoFiles;
  const Z = window.zelto;
  const $ = (id) => document.getElementById(id);

  const EARLY_PULL = 20 * 1024 * 1024;
  const DRAG_OUT_LIMIT = 300 * 1024 * 1024;
  const CLIP_LIMIT = 1024 * 1024 * 1024;
  const SLOW_COPY = 4 * 1024 * 1024;
  const THUMB_PARALLEL = 4;
  const THUMB_CACHE = 400;

  // ---- small helpers --------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function button(cls, text, title, onClick) {
    const b = el("button", cls, text);
    b.type = "button";
    if (title) b.title = title;
    if (onClick) b.addEventListener("click", onClick);
    return b;
  }

  function toast(text, error) {
    const t = el("div", error ? "toast error" : "toast", text);
    $("toasts").appendChild(t);
    setTimeout(() => t.remove(), error ? 5000 : 2600);
  }

  // A command whose failure the user should see.
  function call(cmd, args) {
    return Z.invoke(cmd, args).catch((e) => {
      toast(String(e), true);
      throw e;
    });
  }

  function readStore(key, empty) {
    if (!key) return empty;
    try {
      return R.parseStored(localStorage.getItem(key), empty);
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

  // ---- state ---------------------------------------------------------------

  const S = {
    app: null,
    phone: null,
    active: "pc",
    layout: "both",
    pcPlaces: null,
    phoneRoots: null,
    clip: null,
    ownSeq: 0,
    dragOut: false,
    queue: [],
    known: new Map(),
    speed: { time: 0, bytes: 0, rate: 0 },
    panelOpen: false,
  };

  function storeKey(kind, side) {
    if (side === "pc") return "fm." + kind + ".pc";
    return S.phone ? "fm." + kind + ".phone." + S.phone : null;
  }

  function makePane(side) {
    return {
      side,
      path: null,
      back: [],
      fwd: [],
      entries: [],
      view: [],
      sel: new Set(),
      anchor: null,
      sort: { key: "n", dir: 1 },
      filter: "",
      showHidden: false,
      loading: false,
      error: null,
      loadSeq: 0,
      gen: 0,
      rowSig: null,
      dom: null,
    };
  }

  const panes = { pc: makePane("pc"), phone: makePane("phone") };
  const other = (side) => (side === "pc" ? "phone" : "pc");

  function ready(pane) {
    return pane.side === "pc" || (S.phone != null && S.phoneRoots != null);
  }

  function hasFolder(pane) {
    return pane.path != null && !(pane.side === "pc" && pane.path === "");
  }

  function inDriveList(pane) {
    return pane.side === "pc" && pane.path === "";
  }

  function volumes() {
    return (S.phoneRoots && S.phoneRoots.volumes) || [];
  }

  function full(pane, name) {
    return R.childPath(pane.side, pane.path, name);
  }

  function selectedEntries(pane) {
    return pane.view.filter((e) => pane.sel.has(e.n));
  }

  function selectedPaths(pane) {
    return selectedEntries(pane).map((e) => full(pane, e.n));
  }

  function peerName(p) {
    return p.name || p.alias || p.model || p.id;
  }

  // ---- loading -------------------------------------------------------------

  function go(pane, path, opts) {
    opts = opts || {};
    if (!opts.history && pane.path != null && path !== pane.path) {
      pane.back.push(pane.path);
      pane.fwd = [];
    }
    pane.path = path;
    pane.sel.clear();
    pane.anchor = null;
    pane.filter = "";
    if (pane.dom) pane.dom.filter.value = "";
    return load(pane, { select: opts.select });
  }

  function fetchEntries(pane) {
    const path = pane.path;
    if (pane.side === "pc" && path === "") {
      const drives = (S.pcPlaces && S.pcPlaces.drives) || [];
      return Promise.resolve(drives.map((d) => ({ n: d.path, label: d.name, d: true, drive: true })));
    }
    if (pane.side === "phone") {
      if (!S.phone) return Promise.resolve([]);
      return Z.invoke("phone_list", { peer: S.phone, path }).then(entriesOf);
    }
    return Z.invoke("local_list", { path }).then(entriesOf);
  }

  // A listing's answer: {entries, path}.
  function entriesOf(answer) {
    return answer && Array.isArray(answer.entries) ? answer.entries : [];
  }

  function load(pane, opts) {
    opts = opts || {};
    const seq = ++pane.loadSeq;
    pane.loading = true;
    pane.error = null;
    render(pane);
    if (pane.path == null) {
      pane.loading = false;
      pane.entries = [];
      pane.gen++;
      render(pane);
      return Promise.resolve();
    }
    const keep = opts.refresh ? new Set(pane.sel) : null;
    return fetchEntries(pane).then(
      (list) => {
        if (seq !== pane.loadSeq) return;
        pane.loading = false;
        pane.entries = Array.isArray(list) ? list : [];
        pane.gen++;
        pane.sel = new Set();
        if (keep) for (const e of pane.entries) if (keep.has(e.n)) pane.sel.add(e.n);
        if (!keep) pane.anchor = null;
        if (opts.select != null && pane.entries.some((e) => e.n === opts.select)) {
          pane.sel = new Set([opts.select]);
          pane.anchor = opts.select;
        }
        render(pane);
        if (opts.select != null) scrollToName(pane, opts.select);
      },
      (err) => {
        if (seq !== pane.loadSeq) return;
        pane.loading = false;
        pane.entries = [];
        pane.gen++;
        pane.sel = new Set();
        pane.error = String(err);
        render(pane);
      });
  }

  function refresh(pane) {
    return load(pane, { refresh: true });
  }

  function reloadSide(side) {
    const pane = panes[side];
    if (pane.path != null) refresh(pane);
  }

  function back(pane) {
    if (!pane.back.length) return;
    pane.fwd.push(pane.path);
    go(pane, pane.back.pop(), { history: true });
  }

  function forward(pane) {
    if (!pane.fwd.length) return;
    pane.back.push(pane.path);
    go(pane, pane.fwd.pop(), { history: true });
  }

  function up(pane) {
    if (pane.path == null) return;
    const parent = R.parentOf(pane.side, pane.path, volumes());
    if (parent == null) return;
    const from = pane.side === "pc" && R.pcParent(pane.path) === "" ? pane.path : R.lastPiece(pane.path, pane.side);
    go(pane, parent, { select: from });
  }

  // ---- the phone -----------------------------------------------------------

  const thumbs = { cache: new Map(), asked: new Set(), waiting: [], running: 0, gen: 0 };

  function usablePhones() {
    const peers = (S.app && Array.isArray(S.app.peers)) ? S.app.peers : [];
    return peers.filter((p) => p.connected === true && !p.app);
  }

  function readState() {
    return Z.invoke("get_state").then(applyState, () => {});
  }

  function applyTheme() {
    const theme = S.app && S.app.settings && typeof S.app.settings.theme === "string" ? S.app.settings.theme : "system";
    document.documentElement.setAttribute("data-theme", theme);
  }

  function applyState(state) {
    if (state && typeof state === "object") S.app = state;
    applyTheme();
    const usable = usablePhones();
    if (!usable.some((p) => p.id === S.phone)) setPhone(usable.length ? usable[0].id : null);
    else renderPhoneTitle();
  }

  function setPhone(id) {
    const pane = panes.phone;
    S.phone = id;
    S.phoneRoots = null;
    thumbs.cache.clear();
    thumbs.asked.clear();
    thumbs.waiting = [];
    thumbs.gen++;
    renderPhoneTitle();
    if (id == null) {
      pane.loadSeq++;
      pane.path = null;
      pane.entries = [];
      pane.gen++;
      pane.error = null;
      pane.loading = false;
      pane.sel.clear();
      render(pane);
      return Promise.resolve();
    }
    const seq = ++pane.loadSeq;
    pane.loading = true;
    pane.error = null;
    render(pane);
    return Z.invoke("phone_fs", { peer: id, op: "roots", args: {} }).then(
      (roots) => {
        if (S.phone !== id || seq !== pane.loadSeq) return;
        S.phoneRoots = roots && typeof roots === "object" ? roots : { home: "/", volumes: [] };
        pane.back = [];
        pane.fwd = [];
        const keep = pane.path != null && R.volumeOf(pane.path, volumes()) != null;
        const target = keep ? pane.path : String(S.phoneRoots.home);
        go(pane, target, { history: true });
      },
      (err) => {
        if (S.phone !== id || seq !== pane.loadSeq) return;
        pane.loading = false;
        pane.path = null;
        pane.entries = [];
        pane.gen++;
        pane.error = String(err);
        render(pane);
      });
  }

  function renderPhoneTitle() {
    const pane = panes.phone;
    if (!pane.dom) return;
    const box = pane.dom.title;
    box.replaceChildren();
    const usable = usablePhones();
    const dot = el("span", S.phone ? "dot on" : "dot");
    if (usable.length >= 2) {
      const select = el("select", "phone-choice");
      select.title = "选择手机";
      for (const p of usable) {
        const o = el("option", null, peerName(p));
        o.value = p.id;
        if (p.id === S.phone) o.selected = true;
        select.appendChild(o);
      }
      select.addEventListener("change", () => setPhone(select.value));
      box.append(dot, select);
      return;
    }
    const peers = (S.app && Array.isArray(S.app.peers)) ? S.app.peers : [];
    const chosen = peers.find((p) => p.id === S.phone);
    const name = chosen ? peerName(chosen) : peers.length ? peerName(peers[0]) : "手机";
    box.append(dot, el("span", "pane-name", name));
  }

  // ---- thumbnails ----------------------------------------------------------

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
      Z.invoke("phone_thumb", { peer: job.peer, path: job.path, px: 96 }).then(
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

  let thumbObserver = null;

  function observeThumbs(list) {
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

  // ---- building the panes ---------------------------------------------------

  function buildPane(side) {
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
      bReveal = button("nav-btn", "↗", "在资源管理器中打开当前文件夹", () => {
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
        pane.sort = R.nextSort(pane.sort, key);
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
    crumbsBar.addEventListener("click", (e) => {
      if (e.target === crumbsBar) editCrumbs(pane);
    });
    places.addEventListener("wheel", (e) => {
      places.scrollLeft += e.deltaY || e.deltaX;
      e.preventDefault();
    }, { passive: false });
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
      const target = open ? R.typedPath(pane.side, input.value, pane.path) : null;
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

  // ---- drawing -------------------------------------------------------------

  function render(pane) {
    const d = pane.dom;
    if (!d) return;
    pane.view = R.viewOf(pane.entries, { filter: pane.filter, showHidden: pane.showHidden, key: pane.sort.key, dir: pane.sort.dir });
    const names = new Set(pane.view.map((e) => e.n));
    for (const n of Array.from(pane.sel)) if (!names.has(n)) pane.sel.delete(n);
    d.root.classList.toggle("active", S.active === pane.side);

    const volumesNow = volumes();
    d.bBack.disabled = !pane.back.length;
    d.bFwd.disabled = !pane.fwd.length;
    d.bUp.disabled = pane.path == null || R.parentOf(pane.side, pane.path, volumesNow) == null;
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
        for (const c of R.crumbs(pane.side, pane.path, volumesNow)) {
          const b = button("crumb", c.label, c.path, () => {
            if (c.path !== pane.path) go(pane, c.path);
          });
          b.dataset.path = c.path;
          d.crumbsBar.appendChild(b);
        }
        d.crumbsBar.scrollLeft = d.crumbsBar.scrollWidth;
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
      const kind = R.kindOf(e);
      row.dataset.name = e.n;
      row.dataset.path = path;
      row.dataset.kind = kind;
      if (pane.sel.has(e.n)) row.classList.add("selected");
      if (cut && cut.has(path)) row.classList.add("cut");
      const icon = el("span", "icon icon-" + kind);
      const name = el("span", "name", e.label != null ? e.label : e.n);
      name.title = e.n;
      row.append(icon, name, el("span", "date", R.formatDate(e.m, now)), el("span", "size", R.sizeText(e, pane.side)));
      list.appendChild(row);
      if (thumbsWanted && (kind === "img" || kind === "vid")) {
        const key = thumbKey(path, e.m);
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
      st.append(el("div", "status-title", "无法打开"), el("div", "status-text error-text", pane.error),
        button("retry", "重试", null, () => (pane.path != null ? load(pane) : setPhone(S.phone))));
      return;
    }
    if (pane.path != null && pane.view.length === 0) {
      if (pane.filter) st.append(el("div", "status-title", "没有匹配的项目"));
      else st.append(el("div", "status-title", "空文件夹"), el("div", "status-text", "拖入文件，或从另一侧发送到这里"));
      return;
    }
    st.hidden = true;
  }

  function renderFooter(pane) {
    const d = pane.dom;
    if (pane.path == null) {
      d.count.textContent = "";
      d.free.textContent = "";
      return;
    }
    d.count.textContent = R.footerText(pane.view, selectedEntries(pane), pane.side);
    d.free.textContent = pane.side === "phone" ? R.freeText(pane.path, volumes()) : "";
  }

  function otherTarget(pane) {
    const o = panes[other(pane.side)];
    return ready(o) && hasFolder(o) && !o.error ? o : null;
  }

  function renderSelbar(pane) {
    const bar = pane.dom.selbar;
    bar.replaceChildren();
    if (pane.sel.size === 0 || inDriveList(pane)) {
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

  function renderAll() {
    render(panes.pc);
    render(panes.phone);
  }

  function scrollToName(pane, name) {
    for (const row of pane.dom.list.querySelectorAll(".row")) {
      if (row.dataset.name === name) {
        row.scrollIntoView({ block: "nearest" });
        return;
      }
    }
  }

  function setActive(side) {
    if (S.active === side) return;
    S.active = side;
    panes.pc.dom.root.classList.toggle("active", side === "pc");
    panes.phone.dom.root.classList.toggle("active", side === "phone");
  }

  // ---- layout --------------------------------------------------------------

  function applyLayout(layout, store) {
    if (!["both", "pc", "phone"].includes(layout)) layout = "both";
    S.layout = layout;
    if (store) {
      try {
        localStorage.setItem("fm.layout", layout);
      } catch (e) {
        // not kept
      }
    }
    const main = $("panes");
    main.className = "panes layout-" + layout;
    panes.pc.dom.root.hidden = layout === "phone";
    panes.phone.dom.root.hidden = layout === "pc";
    for (const b of $("layouts").querySelectorAll("button")) b.classList.toggle("on", b.dataset.layout === layout);
    if (layout !== "both") setActive(layout);
    renderSelbar(panes.pc);
    renderSelbar(panes.phone);
  }

  // ---- places row and favourites ---------------------------------------------

  function favourites(side) {
    return readStore(storeKey("fav", side), []).filter((f) => f && typeof f.path === "string");
  }

  function builtinPlaces(side) {
    return side === "pc" ? R.pcPlaces(S.pcPlaces) : S.phone ? R.phonePlaces(S.phoneRoots) : [];
  }

  function placeChips(side) {
    return R.placesRow(favourites(side), builtinPlaces(side), readStore(storeKey("hidden", side), []),
      readStore(storeKey("order", side), []));
  }

  function renderPlaces(pane) {
    const row = pane.dom.places;
    if (row.classList.contains("dragging")) return;
    row.replaceChildren();
    if (!ready(pane)) return;
    for (const c of placeChips(pane.side)) {
      const chip = el("button", "chip" + (c.fav ? " fav" : "") + (c.path === pane.path ? " current" : ""), (c.fav ? "★ " : "") + c.name);
      chip.type = "button";
      chip.title = c.path;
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
    const startX = e.clientX;
    let dragging = false;
    let marker = null;
    let before = null;
    const move = (m) => {
      if (!dragging && Math.abs(m.clientX - startX) < 6) return;
      if (!dragging) {
        dragging = true;
        row.classList.add("dragging");
        chip.classList.add("lifted");
        marker = el("span", "chip-marker");
      }
      before = null;
      for (const c of row.querySelectorAll(".chip")) {
        const r = c.getBoundingClientRect();
        if (r.left + r.width / 2 > m.clientX) {
          before = c;
          break;
        }
      }
      if (before) row.insertBefore(marker, before);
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
      const order = [];
      for (const c of row.querySelectorAll(".chip")) {
        if (c === chip) continue;
        if (c === before) order.push(chip.dataset.path);
        order.push(c.dataset.path);
      }
      if (!before) order.push(chip.dataset.path);
      row.classList.remove("dragging");
      writeStore(storeKey("order", pane.side), order);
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

  function toggleFavourite(pane, path) {
    if (path == null || !ready(pane)) return;
    const key = storeKey("fav", pane.side);
    const favs = favourites(pane.side);
    if (favs.some((f) => f.path === path)) {
      writeStore(key, favs.filter((f) => f.path !== path));
    } else {
      const name = R.lastPiece(path, pane.side);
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

  // ---- menus and the dialog --------------------------------------------------

  function closeMenu() {
    const m = $("menu");
    if (!m.hidden) {
      m.hidden = true;
      m.replaceChildren();
    }
  }

  function openMenu(items, x, y) {
    const m = $("menu");
    m.replaceChildren();
    let lastSep = true;
    for (const it of items) {
      if (it === "sep") {
        if (!lastSep) m.appendChild(el("div", "menu-sep"));
        lastSep = true;
        continue;
      }
      lastSep = false;
      const b = el("button", "menu-item" + (it.danger ? " danger" : ""));
      b.type = "button";
      b.append(el("span", "menu-label", it.label));
      if (it.hint) b.append(el("span", "menu-hint", it.hint));
      b.disabled = !!it.disabled;
      b.addEventListener("click", () => {
        closeMenu();
        it.action();
      });
      m.appendChild(b);
    }
    m.hidden = false;
    m.style.left = "0px";
    m.style.top = "0px";
    const r = m.getBoundingClientRect();
    const left = Math.max(6, Math.min(x, window.innerWidth - r.width - 6));
    const top = Math.max(6, Math.min(y, window.innerHeight - r.height - 6));
    m.style.left = left + "px";
    m.style.top = top + "px";
  }

  let dialogAnswer = null;

  // {title, text, value, range, ok, danger} -> the trimmed text, true (no
  // field) or null.
  function dialog(opts) {
    closeMenu();
    if (dialogAnswer) dialogAnswer(null);
    const box = $("dialog");
    $("dialog-title").textContent = opts.title;
    $("dialog-text").textContent = opts.text || "";
    $("dialog-text").hidden = !opts.text;
    const input = $("dialog-input");
    const ok = $("dialog-ok");
    ok.textContent = opts.ok;
    ok.classList.toggle("danger", !!opts.danger);
    const withField = opts.value != null;
    input.hidden = !withField;
    input.value = withField ? String(opts.value) : "";
    box.hidden = false;
    if (withField) {
      input.focus();
      if (opts.range) input.setSelectionRange(opts.range[0], opts.range[1]);
      else input.select();
    } else {
      ok.focus();
    }
    return new Promise((resolve) => {
      dialogAnswer = (v) => {
        dialogAnswer = null;
        box.hidden = true;
        resolve(v);
      };
    }).then((v) => {
      if (v === true && withField) return input.value.trim();
      return v;
    });
  }

  function dialogOpen() {
    return !$("dialog").hidden;
  }

  // ---- operations ------------------------------------------------------------

  function openEntry(pane, name) {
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

  function newFolder(pane) {
    if (!ready(pane) || !hasFolder(pane)) return;
    dialog({ title: "新建文件夹", value: "新建文件夹", ok: "新建" }).then((name) => {
      if (!name) return;
      const bad = R.nameProblem(name);
      if (bad) {
        toast(bad, true);
        return;
      }
      const path = full(pane, name);
      const done = pane.side === "phone"
        ? call("phone_fs", { peer: S.phone, op: "mkdir", args: { path } })
        : call("local_mkdir", { path });
      done.then(() => load(pane, { select: name }), () => {});
    });
  }

  function rename(pane) {
    if (pane.sel.size !== 1 || inDriveList(pane)) return;
    const e = selectedEntries(pane)[0];
    if (!e) return;
    dialog({ title: "重命名", value: e.n, range: R.renameRange(e.n, !!e.d), ok: "重命名" }).then((name) => {
      if (!name || name === e.n) return;
      const bad = R.nameProblem(name);
      if (bad) {
        toast(bad, true);
        return;
      }
      const from = full(pane, e.n);
      const to = full(pane, name);
      const done = pane.side === "phone"
        ? call("phone_fs", { peer: S.phone, op: "rename", args: { path: from, to } })
        : call("local_rename", { path: from, to });
      done.then(() => load(pane, { select: name }), () => {});
    });
  }

  function remove(pane) {
    if (pane.sel.size === 0 || inDriveList(pane)) return;
    const chosen = selectedEntries(pane);
    const label = R.deleteLabel(chosen.map((e) => e.n));
    const paths = chosen.map((e) => full(pane, e.n));
    const phone = pane.side === "phone";
    dialog(phone
      ? { title: "永久删除？", text: label + "会从手机上永久删除，无法恢复。", ok: "删除", danger: true }
      : { title: "移到回收站？", text: label + "会被移到回收站，需要时可以从回收站还原。", ok: "移到回收站", danger: true })
      .then((yes) => {
        if (!yes) return;
        const done = phone
          ? call("phone_fs", { peer: S.phone, op: "delete", args: { paths } })
          : call("local_delete", { paths });
        done.catch(() => {}).then(() => load(pane));
      });
  }

  function setClip(clip) {
    S.clip = clip;
    renderAll();
  }

  function copy(pane) {
    if (pane.sel.size === 0 || inDriveList(pane)) return;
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
  function stage(files) {
    return Z.invoke("stage_phone", { peer: S.phone, files }).then((l) => (Array.isArray(l) ? l : null), () => null);
  }

  function cut(pane) {
    if (pane.sel.size === 0 || inDriveList(pane)) return;
    const paths = selectedPaths(pane);
    setClip({ side: pane.side, paths, mv: true });
    toast("已剪切 " + paths.length + " 项，到目标文件夹按 Ctrl+V");
  }

  function paste(pane) {
    if (!ready(pane) || !hasFolder(pane)) return;
    const folder = pane.path;
    Z.invoke("os_clip_files", { since: S.ownSeq }).catch(() => null).then((files) => {
      if (Array.isArray(files) && files.length) pasteInto({ side: "pc", paths: files, mv: false }, pane.side, folder);
      else if (S.clip) pasteInto(S.clip, pane.side, folder);
    });
  }

  function pasteInto(src, side, folder) {
    if (src.side === side) {
      if (R.insideSources(folder, src.paths, side)) {
        toast("不能放进它自己里面", true);
        return Promise.resolve();
      }
      const done = side === "phone"
        ? call("phone_fs", { peer: S.phone, op: src.mv ? "move" : "copy", args: { paths: src.paths, dir: folder } })
        : call("local_paste", { paths: src.paths, dir: folder, mv: src.mv });
      return done.catch(() => {}).then(() => {
        if (S.clip === src && src.mv) S.clip = null;
        reloadSide(side);
        renderAll();
      });
    }
    if (!S.phone) {
      toast("手机未连接", true);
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

  function sendOver(pane) {
    const target = otherTarget(pane);
    if (!target) {
      toast(pane.side === "phone" ? "先在左侧打开一个电脑文件夹" : "手机未连接", true);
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

  function paneMenu(pane, x, y) {
    setActive(pane.side);
    const chosen = selectedEntries(pane);
    const k = chosen.length;
    const drives = inDriveList(pane);
    const items = [];
    if (k) {
      const oneFolder = k === 1 && chosen[0].d;
      items.push({ label: oneFolder ? "打开文件夹" : "打开", hint: "Enter", disabled: k !== 1, action: () => openEntry(pane, chosen[0].n) });
    }
    if (!drives && k) {
      items.push({ label: pane.side === "phone" ? "发送到电脑" : "发送到手机", disabled: !otherTarget(pane), action: () => sendOver(pane) },
        "sep",
        { label: "复制", hint: "Ctrl+C", action: () => copy(pane) },
        { label: "剪切", hint: "Ctrl+X", action: () => cut(pane) });
    }
    if (!drives) {
      let label = "粘贴";
      if (S.clip) {
        label = "粘贴 " + S.clip.paths.length + " 项";
        if (S.clip.side !== pane.side) label += S.clip.side === "pc" ? "（从电脑）" : "（从手机）";
      }
      items.push({ label, hint: "Ctrl+V", disabled: !ready(pane) || !hasFolder(pane), action: () => paste(pane) });
    }
    if (!drives && k) {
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
        items.push({ label: "在资源管理器中显示", action: () => call("local_reveal", { path: first }).catch(() => {}) });
      }
      items.push({ label: "删除", hint: "Delete", danger: true, action: () => remove(pane) });
    }
    if (!drives && !k) {
      items.push("sep");
      if (hasFolder(pane)) {
        const fav = favourites(pane.side).some((f) => f.path === pane.path);
        items.push({ label: fav ? "取消收藏当前文件夹" : "收藏当前文件夹", action: () => toggleFavourite(pane, pane.path) });
      }
      items.push({ label: "新建文件夹", hint: "Ctrl+Shift+N", disabled: !ready(pane) || !hasFolder(pane), action: () => newFolder(pane) });
      if (pane.side === "pc" && hasFolder(pane)) {
        items.push({ label: "在资源管理器中打开", action: () => call("local_open", { path: pane.path }).catch(() => {}) });
      }
      items.push({ label: "刷新", hint: "F5", action: () => refresh(pane) });
    }
    if (drives && !k) items.push({ label: "刷新", hint: "F5", action: () => refresh(pane) });
    openMenu(items, x, y);
  }

  // ---- mouse on the list: clicks, the box and the drag ---------------------------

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

  function listDown(pane, e) {
    closeMenu();
    if (e.button !== 0) return;
    const row = e.target.closest(".row");
    const onHandle = row && e.target.closest(".icon, .name") && !inDriveList(pane);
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
        toast("手机上的文件夹或超过 300 MB 的文件请用「发送到电脑」", true);
        return null;
      }
      return Z.invoke("os_drag", { paths }).then((ran) => {
        if (ran === false) toast("文件已准备好，再拖一次即可");
      }, (err) => toast(String(err), true));
    }).finally(() => {
      setTimeout(() => {
        S.dragOut = false;
      }, 500);
    });
  }

  // ---- files from other programs ------------------------------------------------

  function paneAt(position) {
    if (!position) return null;
    const ratio = window.devicePixelRatio || 1;
    const x = Number(position.x) / ratio;
    const y = Number(position.y) / ratio;
    const hit = document.elementFromPoint(x, y);
    const paneEl = hit && hit.closest(".pane");
    return paneEl ? panes[paneEl.dataset.side] : null;
  }

  function hideHints() {
    for (const side of ["pc", "phone"]) if (panes[side].dom) panes[side].dom.hint.hidden = true;
  }

  function dragOver(payload) {
    hideHints();
    if (S.dragOut) return;
    const pane = paneAt(payload && payload.position);
    if (!pane || !ready(pane) || !hasFolder(pane)) return;
    pane.dom.hint.textContent = (pane.side === "phone" ? "松开发送到手机：" : "松开复制到：") + pane.path;
    pane.dom.hint.hidden = false;
  }

  function dropped(payload) {
    hideHints();
    if (S.dragOut || !payload) return;
    const pane = paneAt(payload.position);
    const paths = Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === "string") : [];
    if (!pane || !ready(pane) || !hasFolder(pane) || !paths.length) return;
    pasteInto({ side: "pc", paths, mv: false }, pane.side, pane.path);
  }

  // ---- keyboard --------------------------------------------------------------

  function moveSelection(pane, step, extend) {
    if (!pane.view.length) return;
    const names = pane.view.map((e) => e.n);
    const at = pane.anchor != null ? names.indexOf(pane.anchor) : -1;
    const next = at < 0 ? 0 : Math.max(0, Math.min(names.length - 1, at + step));
    const name = names[next];
    if (extend) pane.sel.add(name);
    else pane.sel = new Set([name]);
    pane.anchor = name;
    render(pane);
    scrollToName(pane, name);
  }

  function onKey(e) {
    if (dialogOpen()) {
      if (e.key === "Escape") {
        e.preventDefault();
        if (dialogAnswer) dialogAnswer(null);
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

  // ---- the transfer panel ---------------------------------------------------------

  function drawPanel(items) {
    if (!Array.isArray(items)) return;
    for (const it of items) {
      const before = S.known.get(it.qid);
      if (it.state === "done" && before != null && before !== "done") {
        const target = panes[it.dir === "up" ? "phone" : "pc"];
        if (target.path === it.dest) refresh(target);
        if (it.mv) reloadSide(it.dir === "up" ? "pc" : "phone");
      }
    }
    S.known = new Map(items.map((it) => [it.qid, it.state]));
    S.queue = items;
    const panel = $("panel");
    if (!items.length) {
      panel.hidden = true;
      return;
    }
    panel.hidden = false;
    const totals = R.panelTotals(items);
    S.speed = R.nextSpeed(S.speed, Date.now(), totals.done);
    const head = R.panelHead(items, S.speed.rate);
    $("panel-spinner").hidden = !head.running;
    $("panel-text").textContent = head.text;
    $("panel-side").textContent = head.side;
    $("panel-fill").style.width = Math.round(head.ratio * 1000) / 10 + "%";
    $("panel-list-wrap").hidden = !S.panelOpen;
    const list = $("panel-list");
    list.replaceChildren();
    for (const it of items.slice().reverse()) {
      const row = el("div", "job job-" + it.state);
      row.dataset.qid = String(it.qid);
      const main = el("div", "job-main");
      main.append(el("div", "job-name", it.name), el("div", "job-line", R.itemLine(it)));
      if (it.state === "running") {
        const bar = el("div", "job-bar");
        const fill = el("div", "job-fill");
        fill.style.width = (it.total > 0 ? Math.min(100, (it.done / it.total) * 100) : 0) + "%";
        bar.appendChild(fill);
        main.appendChild(bar);
      }
      const live = it.state === "queued" || it.state === "running";
      const act = live
        ? button("job-act", "✕", "取消", () => call("queue_cancel", { qid: it.qid }).catch(() => {}))
        : button("job-act", "−", "移除", () => call("queue_clear", { qid: it.qid }).catch(() => {}));
      row.append(el("span", "job-dir", it.dir === "up" ? "↑" : "↓"), main, el("span", "job-state", R.itemState(it)), act);
      list.appendChild(row);
    }
  }

  // ---- start ---------------------------------------------------------------------

  function start() {
    const main = $("panes");
    main.append(buildPane("pc"), buildPane("phone"));
    let layout = "both";
    try {
      layout = localStorage.getItem("fm.layout") || "both";
    } catch (e) {
      layout = "both";
    }
    applyLayout(layout, false);
    S.active = S.layout === "phone" ? "phone" : "pc";
    panes.pc.dom.root.classList.toggle("active", S.active === "pc");
    panes.phone.dom.root.classList.toggle("active", S.active === "phone");

    for (const b of $("layouts").querySelectorAll("button")) b.addEventListener("click", () => applyLayout(b.dataset.layout, true));
    const w = Z.window;
    $("titlebar").addEventListener("mousedown", (e) => {
      if (e.button === 0 && e.target.closest("[data-drag]") && !e.target.closest("button")) w.startDragging();
    });
    $("titlebar").addEventListener("dblclick", (e) => {
      if (e.target.closest("[data-drag]") && !e.target.closest("button")) w.toggleMaximize();
    });
    $("win-min").addEventListener("click", () => w.minimize());
    $("win-max").addEventListener("click", () => w.toggleMaximize());
    $("win-close").addEventListener("click", () => w.close());

    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", (e) => {
      if (!e.target.closest("#menu")) closeMenu();
    }, true);
    window.addEventListener("blur", closeMenu);
    document.addEventListener("contextmenu", (e) => {
      if (!e.target.closest("input, textarea, .list, .chip")) e.preventDefault();
    });

    $("dialog-form").addEventListener("submit", (e) => {
      e.preventDefault();
      if (dialogAnswer) dialogAnswer(true);
    });
    $("dialog-cancel").addEventListener("click", () => dialogAnswer && dialogAnswer(null));
    $("dialog").addEventListener("mousedown", (e) => {
      if (e.target === $("dialog") && dialogAnswer) dialogAnswer(null);
    });
    $("panel-bar").addEventListener("click", () => {
      S.panelOpen = !S.panelOpen;
      $("panel-list-wrap").hidden = !S.panelOpen;
    });
    $("panel-clear").addEventListener("click", () => call("queue_clear", { qid: null }).catch(() => {}));

    Z.listen("engine", (e) => {
      const type = e.payload && e.payload.type;
      if (type === "peerConnected" || type === "peerDisconnected" || type === "paired") readState();
    });
    Z.listen("state", (e) => applyState(e.payload));
    Z.listen("queue", (e) => drawPanel(e.payload));
    Z.listen("window:drag-enter", (e) => dragOver(e.payload));
    Z.listen("window:drag-over", (e) => dragOver(e.payload));
    Z.listen("window:drag-leave", hideHints);
    Z.listen("window:drop", (e) => dropped(e.payload));

    renderAll();
    Z.invoke("local_places").then((places) => {
      S.pcPlaces = places && typeof places === "object" ? places : { home: "", places: [], drives: [] };
      const dl = (S.pcPlaces.places || []).find((p) => p.name === "下载");
      go(panes.pc, dl ? dl.path : String(S.pcPlaces.home || ""), { history: true });
    }, (err) => {
      panes.pc.error = String(err);
      render(panes.pc);
    }).then(() => {
      render(panes.phone);
      return readState();
    }).then(() => Z.invoke("queue_state").then(drawPanel, (e) => console.warn("queue_state failed:", e)));
  }

  start();
})();
