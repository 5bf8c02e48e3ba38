// The phone side: which phone the right pane shows (the first usable one,
// or the one chosen when several are), its roots, and the pane's title; the
// app state also brings the theme.
import { invoke } from "../lib/bridge.js";
import { el } from "../lib/dom.js";
import { applyTheme } from "../lib/theme.js";
import { volumeOf } from "./rules.js";
import { go } from "./loading.js";
import { S, dropOtherListing, panes, peerName, render, volumes } from "./state.js";
import { forgetThumbs } from "./thumbs.js";

function usablePhones() {
  const peers = (S.app && Array.isArray(S.app.peers)) ? S.app.peers : [];
  return peers.filter((p) => p.connected === true && !p.app);
}

export function readState() {
  return invoke("get_state").then(applyState, () => {});
}

function applyAppTheme() {
  const theme = S.app && S.app.settings && typeof S.app.settings.theme === "string" ? S.app.settings.theme : "system";
  applyTheme(theme);
}

export function applyState(state) {
  if (state && typeof state === "object") S.app = state;
  applyAppTheme();
  const usable = usablePhones();
  if (!usable.some((p) => p.id === S.phone)) setPhone(usable.length ? usable[0].id : null);
  else renderPhoneTitle();
}

export function setPhone(id) {
  const pane = panes.phone;
  S.phone = id;
  S.phoneRoots = null;
  forgetThumbs();
  renderPhoneTitle();
  if (id == null) {
    pane.loadSeq++;
    pane.path = null;
    pane.entries = [];
    pane.listed = null;
    pane.gen++;
    pane.error = null;
    pane.loading = false;
    pane.sel.clear();
    render(pane);
    return Promise.resolve();
  }
  const seq = ++pane.loadSeq;
  pane.loading = true;
  pane.error = null;
  dropOtherListing(pane);
  render(pane);
  return invoke("phone_fs", { peer: id, op: "roots", args: {} }).then(
    (roots) => {
      if (S.phone !== id || seq !== pane.loadSeq) return;
      S.phoneRoots = roots && typeof roots === "object" ? roots : { home: "/", volumes: [] };
      pane.back = [];
      pane.fwd = [];
      const keep = pane.path != null && volumeOf(pane.path, volumes()) != null;
      const target = keep ? pane.path : String(S.phoneRoots.home);
      go(pane, target, { history: true });
    },
    (err) => {
      if (S.phone !== id || seq !== pane.loadSeq) return;
      pane.loading = false;
      pane.path = null;
      pane.entries = [];
      pane.listed = null;
      pane.gen++;
      pane.error = String(err);
      render(pane);
    });
}

export function renderPhoneTitle() {
  const pane = panes.phone;
  if (!pane.dom) return;
  const box = pane.dom.title;
  box.replaceChildren();
  const usable = usablePhones();
  const dot = el("span", S.phone ? "dot on" : "dot");
  if (usable.length >= 2) {
    const select = el("select", "phone-choice");
    select.title = "选择手机";
    for (const p of usable) {
      const o = el("option", null, peerName(p));
      o.value = p.id;
      if (p.id === S.phone) o.selected = true;
      select.appendChild(o);
    }
    select.addEventListener("change", () => setPhone(select.value));
    box.append(dot, select);
    return;
  }
  const peers = (S.app && Array.isArray(S.app.peers)) ? S.app.peers : [];
  const chosen = peers.find((p) => p.id === S.phone);
  const name = chosen ? peerName(chosen) : peers.length ? peerName(peers[0]) : "手机";
  box.append(dot, el("span", "pane-name", name));
}
