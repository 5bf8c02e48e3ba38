// The file manager's state: the window's (the app state, the phone shown,
// the active pane, the clipboard of this window, the transfer panel) and each
// pane's (its folder, history, listing, view and selection), with the small
// questions asked of a pane; and the requests for a drawing of it. The
// modules that change state (loading, the phone, places, operations) ask for
// a render here, so that none of them imports the drawing that calls them.
import { childPath } from "./rules.js";

export const S = {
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
    listed: null, // whose listing `entries` is (listingOf), null for none
    loadSeq: 0,
    gen: 0,
    rowSig: null,
    dom: null,
  };
}

export const panes = { pc: makePane("pc"), phone: makePane("phone") };
export const other = (side) => (side === "pc" ? "phone" : "pc");

export function ready(pane) {
  return pane.side === "pc" || (S.phone != null && S.phoneRoots != null);
}

export function hasFolder(pane) {
  return pane.path != null && pane.path !== "";
}

export function volumes() {
  return (S.phoneRoots && S.phoneRoots.volumes) || [];
}

// What a listing is of: the folder, and on the phone side the phone too.
export function listingOf(pane) {
  return pane.side === "phone" ? String(S.phone) + "\u0000" + pane.path : pane.path;
}

// Drops a listing that is not of the folder the pane now shows: no file of
// another folder is shown, selected or acted on while this one loads.
export function dropOtherListing(pane) {
  if (pane.listed === listingOf(pane)) return;
  pane.listed = null;
  pane.entries = [];
  pane.view = [];
  pane.sel = new Set();
  pane.anchor = null;
  pane.gen++;
}

export function full(pane, name) {
  return childPath(pane.side, pane.path, name);
}

export function selectedEntries(pane) {
  return pane.view.filter((e) => pane.sel.has(e.n));
}

export function selectedPaths(pane) {
  return selectedEntries(pane).map((e) => full(pane, e.n));
}

export function peerName(p) {
  return p.name || p.alias || p.model || p.id;
}

// The pane on the other side when it can take files: ready, in a folder and
// not showing an error; else null.
export function otherTarget(pane) {
  const o = panes[other(pane.side)];
  return ready(o) && hasFolder(o) && !o.error ? o : null;
}

// The one drawing of the panes, {pane(pane, reveal), active()}, given by
// main.js at start; before that a request draws nothing.
let drawing = null;

export function drawWith(d) {
  drawing = d;
}

// Draws `pane` from its state; with `reveal`, scrolls that name's row into view.
export function render(pane, reveal) {
  if (drawing) drawing.pane(pane, reveal);
}

export function renderAll() {
  render(panes.pc);
  render(panes.phone);
}

export function setActive(side) {
  if (S.active === side) return;
  S.active = side;
  if (drawing) drawing.active();
}
