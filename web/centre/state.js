// The management centre's shared state: the program's snapshot (get_state and
// the "state" event), the recent file tasks, the phone the Home panel controls,
// and the rendering of it all by the pages, in the order they registered.
import { call, invoke } from "../lib/bridge.js";
import { toast } from "../lib/dom.js";
import { groups, phoneErrorText } from "./rules.js";

export const TRANSFERS_KEPT = 20;

export const centre = {
  state: null, // the program's last snapshot
  transfers: [], // the newest file tasks, at most TRANSFERS_KEPT
  chosenPhone: null, // the phone picked in Devices while several are online
};

const renderers = [];

// fn(state, groups) draws its part on every render.
export function onRender(fn) {
  renderers.push(fn);
}

export function render() {
  const st = centre.state || {};
  const g = groups(st);
  for (const fn of renderers) fn(st, g);
}

export function settings() {
  const s = centre.state && centre.state.settings;
  return s && typeof s === "object" ? s : {};
}

export function takeState(state) {
  if (!state || typeof state !== "object") return;
  centre.state = state;
  centre.transfers = Array.isArray(state.transfers) ? state.transfers.slice(0, TRANSFERS_KEPT) : [];
  render();
}

export function getState() {
  return call("get_state").then((state) => {
    takeState(state);
  });
}

// The phone the Home panel controls: the one chosen in Devices, else the
// first online phone; null without one.
export function phoneTarget(g = groups(centre.state)) {
  return g.phones.find((p) => p.id === centre.chosenPhone) || g.phones[0] || null;
}

// One request of the user's to the controlled phone; `action` names it in the
// user's words for a phone app that refuses it. A failure is toasted and passed on.
export function askPhone(op, args, action) {
  const target = phoneTarget();
  if (!target) return Promise.reject("no phone");
  return invoke("phone_fs", { peer: target.id, op, args }).catch((error) => {
    toast(phoneErrorText(error, action), "error");
    throw error;
  });
}
