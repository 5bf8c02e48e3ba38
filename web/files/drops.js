// Files from other programs dragged onto the window: a hint over the pane
// they would go to, and on the drop a copy there (a transfer job for the
// phone's pane).
import { pasteInto } from "./operations.js";
import { S, hasFolder, panes, ready } from "./state.js";

function paneAt(position) {
  if (!position) return null;
  const ratio = window.devicePixelRatio || 1;
  const x = Number(position.x) / ratio;
  const y = Number(position.y) / ratio;
  const hit = document.elementFromPoint(x, y);
  const paneEl = hit && hit.closest(".pane");
  return paneEl ? panes[paneEl.dataset.side] : null;
}

export function hideHints() {
  for (const side of ["pc", "phone"]) if (panes[side].dom) panes[side].dom.hint.hidden = true;
}

export function dragOver(payload) {
  hideHints();
  if (S.dragOut) return;
  const pane = paneAt(payload && payload.position);
  if (!pane || !ready(pane) || !hasFolder(pane)) return;
  pane.dom.hint.textContent = (pane.side === "phone" ? "松开发送到手机：" : "松开复制到：") + pane.path;
  pane.dom.hint.hidden = false;
}

export function dropped(payload) {
  hideHints();
  if (S.dragOut || !payload) return;
  const pane = paneAt(payload.position);
  const paths = Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === "string") : [];
  if (!pane || !ready(pane) || !hasFolder(pane) || !paths.length) return;
  pasteInto({ side: "pc", paths, mv: false }, pane.side, pane.path);
}
