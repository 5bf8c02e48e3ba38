// The management centre's Files page: recent file tasks (with the sidebar's
// count), where received files go, the file manager, and mirroring (quality
// and the scrcpy in use).
import { call, ignore } from "../lib/bridge.js";
import { $, el, markChoice, setText, show, str, toast } from "../lib/dom.js";
import { centre, settings, TRANSFERS_KEPT } from "./state.js";
import { mirrorPreset, transferLine } from "./rules.js";

const directions = new Map(); // transfer id -> incoming, as far as seen

// ------------------------------------------------------------ transfers

function isIncoming(entry) {
  if (typeof entry.incoming === "boolean") return entry.incoming;
  return directions.get(entry.id) === true;
}

function learnDirections(list) {
  for (const t of list) {
    if (t && typeof t.id === "string" && typeof t.incoming === "boolean") directions.set(t.id, t.incoming);
  }
}

function renderBadge() {
  const files = $("badge-files");
  files.textContent = String(centre.transfers.length);
  files.hidden = centre.transfers.length === 0;
}

function renderTransfers() {
  learnDirections(centre.transfers);
  show("transfers-card", centre.transfers.length > 0);
  const rows = [];
  for (const t of centre.transfers) {
    if (!t || typeof t !== "object") continue;
    const line = transferLine(t, isIncoming(t));
    if (!line) continue;
    const row = el("div", "row transfer" + (line.clickable ? " clickable" : "") + (t.type === "fileFailed" ? " failed" : ""));
    row.dataset.id = str(t.id);
    const text = el("div", "row-text");
    text.appendChild(el("div", "row-title", str(t.name)));
    const sub = el("div", "row-sub transfer-line", line.line);
    // A failure's system text, when it has one, is its tooltip.
    if (t.type === "fileFailed" && typeof t.detail === "string" && t.detail) sub.title = t.detail;
    text.appendChild(sub);
    if (line.percent !== null) {
      const bar = el("div", "progress");
      const fill = el("div", "progress-fill");
      fill.style.width = line.percent + "%";
      bar.appendChild(fill);
      text.appendChild(bar);
    }
    row.appendChild(text);
    if (line.clickable) {
      row.addEventListener("click", () => {
        call("open_downloads").catch(ignore);
      });
    }
    rows.push(row);
  }
  $("transfer-list").replaceChildren(...rows);
  setText("m-transfers", centre.transfers.length);
  renderBadge();
}

// A file task's progress, end or failure from the engine.
export function onFileEvent(v) {
  if (typeof v.id !== "string") return;
  if (typeof v.incoming === "boolean") directions.set(v.id, v.incoming);
  centre.transfers = centre.transfers.filter((t) => !(t && t.id === v.id));
  centre.transfers.unshift(v);
  if (centre.transfers.length > TRANSFERS_KEPT) centre.transfers.length = TRANSFERS_KEPT;
  renderTransfers();
  if (v.type === "fileDone" && v.incoming === true) toast("收到文件：" + str(v.name));
  if (v.type === "fileFailed") {
    const detail = typeof v.detail === "string" && v.detail ? "\n" + v.detail : "";
    toast(str(v.name) + "：" + str(v.reason) + detail, "error");
  }
}

// ------------------------------------------------------------ drawing

// Debian 12's own scrcpy (1.25) lacks the options mirroring passes.
const MISSING_SCRCPY = "未找到 scrcpy。请安装 scrcpy 2.1 或更新的版本（Debian 12 自带的 scrcpy 1.25 太旧），或点「更改」指定。";

export function renderFiles(st) {
  renderBadge();
  renderTransfers();
  setText("download-dir", st.downloadDir);
  const scrcpy = typeof st.scrcpy === "string";
  setText("scrcpy-line", scrcpy ? "scrcpy：" + st.scrcpy : MISSING_SCRCPY);
  $("scrcpy-line").classList.toggle("path", scrcpy);
  markChoice("mirror-quality", "quality", mirrorPreset(settings().mirror_quality));
}

export function wireFiles() {
  $("transfers-clear").addEventListener("click", () => {
    call("transfers_clear")
      .then(() => {
        centre.transfers = centre.transfers.filter((t) => t && t.type === "fileProgress");
        renderTransfers();
      })
      .catch(ignore);
  });
  $("pick-download-dir").addEventListener("click", () => {
    call("pick_download_dir").catch(ignore);
  });
  $("open-downloads").addEventListener("click", () => {
    call("open_downloads").catch(ignore);
  });
  $("open-files").addEventListener("click", () => {
    call("open_files").catch(ignore);
  });
  $("pick-scrcpy").addEventListener("click", () => {
    call("pick_scrcpy").catch(ignore);
  });
  for (const b of $("mirror-quality").querySelectorAll("button")) {
    b.addEventListener("click", (e) => {
      const value = e.currentTarget.dataset.quality;
      markChoice("mirror-quality", "quality", value);
      call("set_settings", { patch: { mirror_quality: value } }).catch(ignore);
    });
  }
}
