// Loading a pane: going to a folder (with back and forward), its listing from
// the PC or the phone, refreshing, and up to the parent.
import { invoke } from "../lib/bridge.js";
import { lastPiece, parentOf } from "./rules.js";
import { S, dropOtherListing, listingOf, panes, render, volumes } from "./state.js";

export function go(pane, path, opts) {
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
  if (pane.side === "phone") {
    if (!S.phone) return Promise.resolve([]);
    return invoke("phone_list", { peer: S.phone, path }).then(entriesOf);
  }
  return invoke("local_list", { path }).then(entriesOf);
}

// A listing's answer: {entries, path}.
function entriesOf(answer) {
  return answer && Array.isArray(answer.entries) ? answer.entries : [];
}

export function load(pane, opts) {
  opts = opts || {};
  const seq = ++pane.loadSeq;
  pane.loading = true;
  pane.error = null;
  dropOtherListing(pane);
  render(pane);
  if (pane.path == null) {
    pane.loading = false;
    pane.entries = [];
    pane.gen++;
    render(pane);
    return Promise.resolve();
  }
  const keep = opts.refresh ? new Set(pane.sel) : null;
  const listing = listingOf(pane);
  return fetchEntries(pane).then(
    (list) => {
      if (seq !== pane.loadSeq) return;
      pane.loading = false;
      pane.entries = Array.isArray(list) ? list : [];
      pane.listed = listing;
      pane.gen++;
      pane.sel = new Set();
      if (keep) for (const e of pane.entries) if (keep.has(e.n)) pane.sel.add(e.n);
      if (!keep) pane.anchor = null;
      if (opts.select != null && pane.entries.some((e) => e.n === opts.select)) {
        pane.sel = new Set([opts.select]);
        pane.anchor = opts.select;
      }
      render(pane, opts.select);
    },
    (err) => {
      if (seq !== pane.loadSeq) return;
      pane.loading = false;
      pane.entries = [];
      pane.listed = null;
      pane.gen++;
      pane.sel = new Set();
      pane.error = String(err);
      render(pane);
    });
}

export function refresh(pane) {
  return load(pane, { refresh: true });
}

export function reloadSide(side) {
  const pane = panes[side];
  if (pane.path != null) refresh(pane);
}

export function back(pane) {
  if (!pane.back.length) return;
  pane.fwd.push(pane.path);
  go(pane, pane.back.pop(), { history: true });
}

export function forward(pane) {
  if (!pane.fwd.length) return;
  pane.back.push(pane.path);
  go(pane, pane.fwd.pop(), { history: true });
}

export function up(pane) {
  if (pane.path == null) return;
  const parent = parentOf(pane.side, pane.path, volumes());
  if (parent == null) return;
  go(pane, parent, { select: lastPiece(pane.path, pane.side) });
}
