// The file manager: the PC on one side, the chosen phone on the other. Every
// text that comes from outside (names, volume names, error texts) is set
// through textContent or attributes only. The modules of this folder follow
// the page's parts: state, loading, the phone, thumbnails, building and
// drawing the panes, layout, places, menus and the dialog, operations, the
// mouse, drops from other programs, the keyboard and the transfer panel.
import { appWindow, call, invoke, listen } from "../lib/bridge.js";
import { $, stackToasts } from "../lib/dom.js";
import { installTooltips } from "../lib/tooltip.js";
import { drawActive, drawPane } from "./drawing.js";
import { dragOver, dropped, hideHints } from "./drops.js";
import { onKey } from "./keyboard.js";
import { applyLayout } from "./layout.js";
import { go } from "./loading.js";
import { answerDialog, closeMenu } from "./menus.js";
import { drawPanel } from "./panel.js";
import { buildPane } from "./panes.js";
import { convertStoredPcPaths } from "./places.js";
import { applyState, readState } from "./phone.js";
import { S, drawWith, panes, render, renderAll } from "./state.js";

function start() {
  drawWith({ pane: drawPane, active: drawActive });
  stackToasts();
  installTooltips();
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
  drawActive();

  for (const b of $("layouts").querySelectorAll("button")) b.addEventListener("click", () => applyLayout(b.dataset.layout, true));
  const w = appWindow;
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
    answerDialog(true);
  });
  $("dialog-cancel").addEventListener("click", () => answerDialog(null));
  $("dialog").addEventListener("mousedown", (e) => {
    if (e.target === $("dialog")) answerDialog(null);
  });
  $("panel-bar").addEventListener("click", () => {
    S.panelOpen = !S.panelOpen;
    $("panel-list-wrap").hidden = !S.panelOpen;
  });
  $("panel-clear").addEventListener("click", () => call("queue_clear", { qid: null }).catch(() => {}));

  listen("engine", (e) => {
    const type = e.payload && e.payload.type;
    if (type === "peerConnected" || type === "peerDisconnected" || type === "paired") readState();
  });
  listen("state", (e) => applyState(e.payload));
  listen("queue", (e) => drawPanel(e.payload));
  listen("window:drag-enter", (e) => dragOver(e.payload));
  listen("window:drag-over", (e) => dragOver(e.payload));
  listen("window:drag-leave", hideHints);
  listen("window:drop", (e) => dropped(e.payload));

  // The PC's places can wait on a slow mount: the PC pane says it is loading
  // meanwhile, and the theme, the phone side and the queue do not wait.
  panes.pc.loading = true;
  renderAll();
  invoke("local_places").then((places) => {
    S.pcPlaces = places && typeof places === "object" ? places : { home: "", places: [], drives: [] };
    convertStoredPcPaths(S.pcPlaces.drives);
    const dl = (S.pcPlaces.places || []).find((p) => p.name === "下载");
    // A folder the user opened meanwhile stays.
    if (panes.pc.path == null) go(panes.pc, dl ? dl.path : String(S.pcPlaces.home || ""), { history: true });
    else render(panes.pc);
  }, (err) => {
    panes.pc.loading = false;
    panes.pc.error = String(err);
    render(panes.pc);
  });
  readState().then(() => invoke("queue_state").then(drawPanel, (e) => console.warn("queue_state failed:", e)));
}

start();
