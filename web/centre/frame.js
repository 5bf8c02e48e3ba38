// The management centre's frame: the sidebar with its navigation, the page
// header (title, sync switch, "添加设备"), the theme, every switch that names a
// setting (whichever page shows it) and files dropped on the window.
import { call, listen, ignore } from "../lib/bridge.js";
import { $, setText, show, toast } from "../lib/dom.js";
import { applyTheme } from "../lib/theme.js";
import { centre, settings } from "./state.js";
import { groups, syncLabel, theme } from "./rules.js";
import { openAddDevice } from "./sheets/add_device.js";

const PAGES = {
  home: ["Home", "Workspace", "设备、同步和最近活动，一眼看清。"],
  devices: ["设备", "Devices", "每台设备的连接状态、发送入口和配对管理。"],
  notifications: ["通知", "Messages", "短信、验证码和 App 通知，只在需要时出现。"],
  files: ["文件", "Transfers", "接收、发送、排队和投屏集中在一处。"],
  clipboard: ["剪贴板", "Clipboard", "文字和图片的同步范围与最近历史。"],
  ai: ["AI", "Assistant", "按需总结、翻译、改写和提问，结果只复制。"],
  cloud: ["云端", "Relay", "离开同一网络后，由密文中继保持通知畅通。"],
  settings: ["设置", "System", "电脑、音频、启动方式和高级维护。"],
};
const PAGE_KEY = "zelto.page";

// ------------------------------------------------------------ navigation

export function storedPage() {
  try {
    return localStorage.getItem(PAGE_KEY);
  } catch (e) {
    return null;
  }
}

export function selectPage(name, store) {
  if (!Object.prototype.hasOwnProperty.call(PAGES, name)) name = "home";
  if (store) {
    try {
      localStorage.setItem(PAGE_KEY, name);
    } catch (e) {
      // storage refused: the page still changes
    }
  }
  for (const section of document.querySelectorAll("[data-section]")) section.hidden = section.dataset.section !== name;
  for (const item of document.querySelectorAll(".nav-item")) {
    if (item.dataset.page === name) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
  const [title, eyebrow, desc] = PAGES[name];
  setText("crumb", title);
  setText("page-title", title);
  setText("page-eyebrow", eyebrow);
  setText("page-desc", desc);
  $("workspace").scrollTop = 0;
}

// ------------------------------------------------------------ the view

// What the window showed within its page: the scroll and the open sections.
// A page built again after a long hide comes back as the user left it.
const VIEW_KEY = "zelto.view";

function saveView() {
  const open = [...document.querySelectorAll("details[id]")].filter((d) => d.open).map((d) => d.id);
  const view = { page: storedPage() || "home", scroll: $("workspace").scrollTop, open };
  try {
    localStorage.setItem(VIEW_KEY, JSON.stringify(view));
  } catch (e) {
    // storage refused: the view is simply not kept
  }
}

// Once the page has drawn its state; a scroll kept for another tab is not used.
export function restoreView() {
  let view = null;
  try {
    view = JSON.parse(localStorage.getItem(VIEW_KEY) || "null");
  } catch (e) {
    return;
  }
  if (!view || typeof view !== "object") return;
  for (const id of Array.isArray(view.open) ? view.open : []) {
    const section = typeof id === "string" ? document.getElementById(id) : null;
    if (section && section.tagName === "DETAILS") section.open = true;
  }
  if (view.page === (storedPage() || "home") && Number.isFinite(view.scroll) && view.scroll > 0) {
    $("workspace").scrollTop = view.scroll;
  }
}

function wireView() {
  let timer = 0;
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(saveView, 300);
  };
  $("workspace").addEventListener("scroll", later, { passive: true });
  document.addEventListener("toggle", later, true);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") saveView();
  });
}

// ------------------------------------------------------------ drawing

export function setTheme(value) {
  applyTheme(theme(value));
}

export function renderFrame(st, g) {
  setText("me-name", typeof st.name === "string" && st.name ? st.name : "这台电脑");
  $("me-dot").className = "dot" + (g.online.length ? " on" : "");
  setText("me-line", g.online.length ? g.online.length + " 台在线" : "等待设备");
  setText("badge-devices", g.online.length);
  $("send-files").disabled = g.sync.length === 0;

  const set = settings();
  setTheme(set.theme);
  show("sync-switch", g.peers.length > 0);
  $("sync-on").checked = st.paused !== true;
  takePause(st);

  for (const box of document.querySelectorAll("input[data-setting]")) box.checked = set[box.dataset.setting] === true;
}

// A timed pause counts down on the page from the state that told it; the
// program's next state (just after the end) says sync runs again.
const pause = { seen: null, ends: 0, timer: null };

function takePause(st) {
  if (st !== pause.seen) {
    pause.seen = st;
    pause.ends = st.paused === true && typeof st.pauseLeft === "number" ? Date.now() + st.pauseLeft * 1000 : 0;
  }
  drawPause();
  if (pause.ends <= Date.now()) stopTicking();
  else if (!pause.timer) pause.timer = setInterval(drawPause, 1000);
}

function stopTicking() {
  if (pause.timer) clearInterval(pause.timer);
  pause.timer = null;
}

function stopPauseCountdown() {
  pause.ends = 0;
  stopTicking();
}

function drawPause() {
  const st = pause.seen || {};
  const left = pause.ends ? Math.ceil((pause.ends - Date.now()) / 1000) : 0;
  setText("sync-label", syncLabel(st.paused, left));
  if (left <= 0) stopTicking();
}

// ------------------------------------------------------------ dropped files

function onDragEnter() {
  show("drop-overlay", groups(centre.state).online.length > 0);
}

function onDragLeave() {
  show("drop-overlay", false);
}

function onDrop(e) {
  show("drop-overlay", false);
  const paths = e.payload && e.payload.paths;
  if (!Array.isArray(paths) || !paths.length) return;
  call("send_paths", { peer: null, paths })
    .then(() => {
      toast("正在发送 " + paths.length + " 个文件");
    })
    .catch(ignore);
}

// ------------------------------------------------------------ controls

export function wireFrame() {
  wireView();
  for (const item of document.querySelectorAll(".nav-item")) {
    item.addEventListener("click", (e) => {
      selectPage(e.currentTarget.dataset.page, true);
    });
  }
  $("send-files").addEventListener("click", () => {
    call("pick_and_send", { peer: null }).catch(ignore);
  });
  $("add-device").addEventListener("click", () => {
    openAddDevice();
  });
  $("sync-on").addEventListener("change", (e) => {
    const on = e.target.checked;
    // The user's choice shows at once, and a timed pause's countdown stops
    // with it: ticking on from the state before, it would put the old pause
    // back until the program's next state arrives.
    stopPauseCountdown();
    setText("sync-label", on ? "同步已开启" : "同步已暂停");
    call("set_paused", { paused: !on, minutes: null }).catch(ignore);
  });
  for (const box of document.querySelectorAll("input[data-setting]")) {
    box.addEventListener("change", (e) => {
      const patch = {};
      patch[e.target.dataset.setting] = e.target.checked;
      call("set_settings", { patch }).catch(ignore);
    });
  }
  $("open-releases").addEventListener("click", () => {
    call("open_releases").catch(ignore);
  });
  document.addEventListener("contextmenu", (e) => {
    e.preventDefault();
  });
  listen("window:drag-enter", onDragEnter);
  listen("window:drag-leave", onDragLeave);
  listen("window:drop", onDrop);
}
