// The transfer panel: the queue's jobs with their sums, speed and progress,
// each to cancel or remove; a finished job refreshes the folder it went to.
import { call } from "../lib/bridge.js";
import { $, button, el } from "../lib/dom.js";
import { itemLine, itemState, nextSpeed, panelHead, panelTotals } from "./rules.js";
import { refresh, reloadSide } from "./loading.js";
import { S, panes } from "./state.js";

export function drawPanel(items) {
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
  const totals = panelTotals(items);
  S.speed = nextSpeed(S.speed, Date.now(), totals.done);
  const head = panelHead(items, S.speed.rate);
  $("panel-spinner").hidden = !head.running;
  $("panel-text").textContent = head.text;
  $("panel-text").classList.toggle("failed", head.failed);
  $("panel-side").textContent = head.side;
  $("panel-fill").style.width = Math.round(head.ratio * 1000) / 10 + "%";
  $("panel-list-wrap").hidden = !S.panelOpen;
  const list = $("panel-list");
  list.replaceChildren();
  for (const it of items.slice().reverse()) {
    const row = el("div", "job job-" + it.state);
    row.dataset.qid = String(it.qid);
    const main = el("div", "job-main");
    // A failure's system text, when it has one, is its tooltip.
    const line = el("div", "job-line", itemLine(it));
    if (it.state === "failed" && typeof it.detail === "string" && it.detail) line.title = it.detail;
    main.append(el("div", "job-name", it.name), line);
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
    row.append(el("span", "job-dir", it.dir === "up" ? "↑" : "↓"), main, el("span", "job-state", itemState(it)), act);
    list.appendChild(row);
  }
}
