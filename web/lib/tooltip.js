// Tooltips the page draws itself in its own colours. The desktop's tooltip
// windows ignore the page's theme (white boxes around a dark tip), and they
// stay over a context menu that opens beneath them. An element keeps its
// `title` except while the pointer is on it: then the text moves to
// data-tip, so the desktop never shows its own, and comes back on leaving.
import { el } from "./dom.js";

const SHOW_AFTER = 500;
const OFFSET_X = 12;
const OFFSET_Y = 18;
const MARGIN = 6;

export function installTooltips() {
  const tip = el("div", { class: "tip", role: "tooltip", hidden: true });
  document.body.appendChild(tip);
  let target = null; // the element under the pointer whose text is taken
  let timer = null;
  let x = 0;
  let y = 0;

  const hide = () => {
    clearTimeout(timer);
    timer = null;
    tip.hidden = true;
  };

  const release = () => {
    hide();
    if (target && !target.hasAttribute("title") && target.dataset.tip !== undefined) {
      target.setAttribute("title", target.dataset.tip);
    }
    if (target) delete target.dataset.tip;
    target = null;
  };

  const show = () => {
    timer = null;
    if (!target || !target.isConnected) return;
    // A title set again while the pointer stayed is the newer text.
    if (target.hasAttribute("title")) {
      target.dataset.tip = target.getAttribute("title");
      target.removeAttribute("title");
    }
    const text = target.dataset.tip || "";
    if (!text) return;
    tip.textContent = text;
    tip.hidden = false;
    const r = tip.getBoundingClientRect();
    let left = Math.min(x + OFFSET_X, window.innerWidth - r.width - MARGIN);
    let top = y + OFFSET_Y;
    if (top + r.height > window.innerHeight - MARGIN) top = y - r.height - MARGIN;
    tip.style.left = Math.max(MARGIN, left) + "px";
    tip.style.top = Math.max(MARGIN, top) + "px";
  };

  document.addEventListener("pointerover", (e) => {
    const owner = e.target instanceof Element ? e.target.closest("[title], [data-tip]") : null;
    if (owner === target) return;
    release();
    if (!owner || !owner.hasAttribute("title")) return;
    target = owner;
    target.dataset.tip = target.getAttribute("title");
    target.removeAttribute("title");
    x = e.clientX;
    y = e.clientY;
    timer = setTimeout(show, SHOW_AFTER);
  });
  document.addEventListener("pointermove", (e) => {
    x = e.clientX;
    y = e.clientY;
  });
  document.documentElement.addEventListener("pointerleave", release);
  // What the user does next matters more than the tip: a menu, a press, a key
  // or a scroll puts it away until the pointer comes to another element.
  for (const type of ["pointerdown", "contextmenu", "keydown", "wheel"]) document.addEventListener(type, hide, true);
  document.addEventListener("scroll", hide, true);
  window.addEventListener("blur", hide);
}
