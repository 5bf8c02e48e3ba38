// Updates: a quiet check soon after the start (the title bar's badge shows a
// newer version), the version row of the Settings page with its button, and
// the download's progress until the program restarts.
import { call, invoke, listen, ignore } from "../lib/bridge.js";
import { $, show, str, setText, toast } from "../lib/dom.js";
import { confirmAction } from "../lib/confirm.js";
import { centre, render } from "./state.js";
import { updateProgress } from "./rules.js";

export const QUIET_CHECK_AFTER = 3000;

const update = { newer: null, updating: false };

function version() {
  return centre.state && typeof centre.state.version === "string" ? centre.state.version : "";
}

export function renderVersion() {
  const v = version();
  setText("version-line", update.newer ? "v" + v + " · 有新版本 v" + update.newer : v ? "v" + v : "");
  const badge = $("update-badge");
  badge.hidden = !update.newer;
  if (!update.updating) {
    badge.disabled = false;
    badge.textContent = update.newer ? "有新版本 v" + update.newer : "";
    const button = $("update-button");
    button.textContent = update.newer ? "更新到 v" + update.newer : "检查更新";
    button.classList.toggle("primary", !!update.newer);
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
  button.textContent = "正在检查…";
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
  const button = $("update-button");
  const badge = $("update-badge");
  button.textContent = "正在下载…";
  badge.disabled = true;
  badge.textContent = "正在下载…";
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
  $("update-button").textContent = shown.text;
  $("update-badge").textContent = shown.text;
}

export function wireUpdate() {
  $("update-button").addEventListener("click", updateButton);
  $("update-badge").addEventListener("click", () => {
    if (!update.newer || update.updating) return;
    confirmAction("下载并安装 v" + update.newer + "？完成后 Zelto 会自动重启。", { ok: "安装" }).then((yes) => yes && install());
  });
  listen("updateProgress", onUpdateProgress);
}
