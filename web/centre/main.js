// The management centre: starts its pages and sheets, draws them from the
// program's state in a fixed order, and hands the engine's events to the part
// they concern. Each page is a module of this folder, each sheet one of
// sheets/.
import { appWindow, listen, ignore } from "../lib/bridge.js";
import { $, str, toast } from "../lib/dom.js";
import { wireTitlebar } from "../lib/titlebar.js";
import { installTooltips } from "../lib/tooltip.js";
import { getState, onRender, takeState } from "./state.js";
import { renderFrame, restoreView, selectPage, storedPage, wireFrame } from "./frame.js";
import { PHONE_STATUS_EVERY, readPhoneStatus, renderHome, wireHome } from "./home.js";
import { renderDevices } from "./devices.js";
import { renderNotifications, wireNotifications } from "./notifications.js";
import { onFileEvent, renderFiles, wireFiles } from "./files.js";
import { readHistory, readSnippets, wireClipboard } from "./clipboard.js";
import { prepareAi, readAi, wireAi } from "./ai.js";
import { refreshCloud, wireCloud } from "./cloud.js";
import { renderSettings, wireSettings } from "./settings.js";
import { prepareAudio, wireAudio } from "./audio.js";
import { QUIET_CHECK_AFTER, quietCheck, renderVersion, wireUpdate } from "./update.js";
import { closeAddDevice, onPaired, renderAddDevice, wireAddDevice } from "./sheets/add_device.js";
import { renderPairRequest, wirePairSheet } from "./sheets/pair.js";
import { closeAppNotifications, wireAppsSheet } from "./sheets/apps.js";
import { closeAlias, wireAliasSheet } from "./sheets/alias.js";
import { wireHotkeySheet } from "./sheets/hotkey.js";
import { closeLink, wireLinkSheet } from "./sheets/link.js";
import { wireSnippetSheet } from "./sheets/snippet.js";

onRender(renderFrame);
onRender(renderHome);
onRender(renderDevices);
onRender(renderNotifications);
onRender(renderFiles);
onRender(renderSettings);
onRender(renderVersion);
onRender(renderAddDevice);
onRender(renderPairRequest);

function onEngine(e) {
  const v = e.payload;
  if (!v || typeof v !== "object" || typeof v.type !== "string") return;
  switch (v.type) {
    case "paired":
      onPaired(v);
      getState().catch(ignore);
      break;
    case "pairFailed":
      toast(str(v.reason), "error");
      getState().catch(ignore);
      break;
    case "pairRequest":
    case "peerConnected":
    case "peerDisconnected":
      getState().catch(ignore);
      break;
    case "keyMismatch":
      toast("「" + str(v.name) + "」的配对信息不一致，请重新配对", "error");
      getState().catch(ignore);
      break;
    case "fileProgress":
    case "fileDone":
    case "fileFailed":
      onFileEvent(v);
      break;
    default:
      break;
  }
}

// Esc closes the sheet on top; the pair request and the snippet sheet stay,
// and the hotkey sheet reads Esc itself.
function onEscape() {
  if (!$("sheet-add").hidden) closeAddDevice();
  else if (!$("sheet-link").hidden) closeLink();
  else if (!$("sheet-alias").hidden) closeAlias();
  else if (!$("sheet-apps").hidden) closeAppNotifications();
}

function start() {
  wireTitlebar();
  installTooltips();
  selectPage(storedPage(), false);

  wireFrame();
  wireHome();
  wireNotifications();
  wireFiles();
  wireSettings();
  wireUpdate();
  wireAddDevice();
  wirePairSheet();
  wireAppsSheet();
  wireAliasSheet();
  wireHotkeySheet();
  wireLinkSheet();
  wireSnippetSheet(readSnippets);
  wireClipboard();
  wireAi();
  wireCloud();
  wireAudio();
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") onEscape();
  });
  window.addEventListener("focus", () => {
    readPhoneStatus();
    readSnippets();
    readHistory();
  });
  listen("state", (e) => {
    takeState(e.payload);
  });
  listen("engine", onEngine);
  listen("toast", (e) => {
    const p = e.payload;
    if (p && typeof p === "object" && p.text !== undefined && p.text !== null && p.text !== "") toast(p.text, p.kind);
  });
  listen("snippetsChanged", () => {
    readSnippets();
  });
  listen("clipHistory", () => {
    readHistory();
  });

  prepareAudio();
  prepareAi();
  readSnippets();
  readHistory();
  readAi();
  refreshCloud(true);
  // The window is shown once the page shows the program's state where the
  // user left it, not the placeholders of the bare page.
  getState()
    .catch(ignore)
    .then(restoreView)
    .then(() => appWindow.ready());
  setTimeout(quietCheck, QUIET_CHECK_AFTER);
  setInterval(() => {
    if (document.visibilityState === "visible") readPhoneStatus();
  }, PHONE_STATUS_EVERY);
  document.documentElement.dataset.started = "1";
}

start();
