// Updates: a quiet check soon after the start (the title bar's badge shows a
// newer version), the version row of the Settings page with its button, and
// the download's progress until the program restarts.
import { call, invoke, listen, ignore } from "../lib/bridge.js";
import { $, show, str, toast } from "../lib/dom.js";
import { confirmAction } from "../lib/confirm.js";
import { capText } from "../lib/format.js";
import { centre, render } from "./state.js";
import { updateProgress } from "./rules.js";

export const QUIET_CHECK_AFTER = 3000;

// The server's version text (up to 1,000 characters) in the title bar's badge,
// the version row and its button: a real one ("0.7.0", "1.2.0-beta.3") whole,
// a longer one cut, in full in the element's title and the confirmations.
const VERSION_SHOWN = 24;

// The element reads head and the version cut to VERSION_SHOWN characters; its
// title holds the whole text when the version was cut. The badge and the
// button show their text in a label of their own, which the window's width
// may cut further (with "…").
function showVersion(node, head, v) {
  const whole = head + v;
  const shown = head + capText(v, VERSION_SHOWN);
  labelOf(node).textContent = shown;
  if (shown === whole) node.removeAttribute("title");
  else node.title = whole;
}

function labelOf(node) {
  return node.querySelector(".btn-label") || node;
}

function setLabel(id, text) {
  labelOf($(id)).textContent = text;
}

const update = { newer: null, updating: false };

function version() {
  return centre.state && typeof centre.state.version === "string" ? centre.state.version : "";
}

export function renderVersion() {
  const v = version();
  const newer = update.newer;
  if (newer) showVersion($("version-line"), "v" + v + " · 有新版本 v", newer);
  else showVersion($("version-line"), v ? "v" : "", v);
  const badge = $("update-badge");
  badge.hidden = !newer;
  if (!update.updating) {
    badge.disabled = false;
    showVersion(badge, newer ? "有新版本 v" : "", newer || "");
    const button = $("update-button");
    if (newer) showVersion(button, "更新到 v", newer);
    else showVersion(button, "检查更新", "");
    button.classList.toggle("primary", !!newer);
  }
}

export function quietCheck() {
  invoke("check_update").then((answer) => {
    if (answer && answer.newer === true && typeof answer.latest === "string") {
      update.newer = answer.latest;
      render();
    }
  }, ignore);
}

function updateButton() {
  if (update.updating) return;
  if (update.newer) {
    install();
    return;
  }
  const button = $("update-button");
  setLabel("update-button", "正在检查…");
  button.disabled = true;
  call("check_update")
    .then((answer) => {
      button.disabled = false;
      const current = answer && answer.current !== undefined ? str(answer.current) : version();
      if (!answer || answer.newer !== true) {
        renderVersion();
        toast("已是最新版本（v" + current + "）");
        return;
      }
      update.newer = str(answer.latest);
      render();
      return confirmAction("发现新版本 v" + update.newer + "（当前 v" + current + "）。现在下载并重启 Zelto？", { ok: "下载并重启", from: button })
        .then((yes) => yes && install());
    })
    .catch(() => {
      button.disabled = false;
      renderVersion();
    });
}

function install() {
  const target = update.newer;
  update.updating = true;
  setLabel("update-button", "正在下载…");
  $("update-badge").disabled = true;
  setLabel("update-badge", "正在下载…");
  show("update-bar", true);
  $("update-fill").style.width = "0%";
  call("install_update", { version: target })
    .catch(ignore)
    .then(() => {
      update.updating = false;
      show("update-bar", false);
      render();
    });
}

function onUpdateProgress(e) {
  if (!update.updating) return;
  const p = e.payload || {};
  const shown = updateProgress(p.done, p.total);
  if (shown.percent !== null) $("update-fill").style.width = shown.percent + "%";
  setLabel("update-button", shown.text);
  setLabel("update-badge", shown.text);
}

export function wireUpdate() {
  $("update-button").addEventListener("click", updateButton);
  $("update-badge").addEventListener("click", () => {
    if (!update.newer || update.updating) return;
    confirmAction("下载并安装 v" + update.newer + "？完成后 Zelto 会自动重启。", { ok: "安装" }).then((yes) => yes && install());
  });
  listen("updateProgress", onUpdateProgress);
}
