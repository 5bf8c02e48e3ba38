// The layout of the window: both panes, or the PC's or the phone's alone
// (kept in the page's storage).
import { $ } from "../lib/dom.js";
import { renderSelbar } from "./drawing.js";
import { S, panes, setActive } from "./state.js";

export function applyLayout(layout, store) {
  if (!["both", "pc", "phone"].includes(layout)) layout = "both";
  S.layout = layout;
  if (store) {
    try {
      localStorage.setItem("fm.layout", layout);
    } catch (e) {
      // not kept
    }
  }
  const main = $("panes");
  main.className = "panes layout-" + layout;
  panes.pc.dom.root.hidden = layout === "phone";
  panes.phone.dom.root.hidden = layout === "pc";
  for (const b of $("layouts").querySelectorAll("button")) b.classList.toggle("on", b.dataset.layout === layout);
  if (layout !== "both") setActive(layout);
  renderSelbar(panes.pc);
  renderSelbar(panes.phone);
}
