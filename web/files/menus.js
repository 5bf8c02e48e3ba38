// The context menu and the one dialog of the window (a question, or a name
// to give), answered by its buttons, Enter, Esc or a click beside it.
import { $, el } from "../lib/dom.js";

export function closeMenu() {
  const m = $("menu");
  if (!m.hidden) {
    m.hidden = true;
    m.replaceChildren();
  }
}

export function openMenu(items, x, y) {
  const m = $("menu");
  m.replaceChildren();
  let lastSep = true;
  for (const it of items) {
    if (it === "sep") {
      if (!lastSep) m.appendChild(el("div", "menu-sep"));
      lastSep = true;
      continue;
    }
    lastSep = false;
    const b = el("button", "menu-item" + (it.danger ? " danger" : ""));
    b.type = "button";
    b.append(el("span", "menu-label", it.label));
    if (it.hint) b.append(el("span", "menu-hint", it.hint));
    b.disabled = !!it.disabled;
    b.addEventListener("click", () => {
      closeMenu();
      it.action();
    });
    m.appendChild(b);
  }
  m.hidden = false;
  m.style.left = "0px";
  m.style.top = "0px";
  const r = m.getBoundingClientRect();
  const left = Math.max(6, Math.min(x, window.innerWidth - r.width - 6));
  const top = Math.max(6, Math.min(y, window.innerHeight - r.height - 6));
  m.style.left = left + "px";
  m.style.top = top + "px";
}

let dialogAnswer = null;

// {title, text, value, range, ok, danger} -> the trimmed text, true (no
// field) or null.
export function dialog(opts) {
  closeMenu();
  if (dialogAnswer) dialogAnswer(null);
  const box = $("dialog");
  $("dialog-title").textContent = opts.title;
  $("dialog-text").textContent = opts.text || "";
  $("dialog-text").hidden = !opts.text;
  const input = $("dialog-input");
  const ok = $("dialog-ok");
  ok.textContent = opts.ok;
  ok.classList.toggle("danger", !!opts.danger);
  const withField = opts.value != null;
  input.hidden = !withField;
  input.value = withField ? String(opts.value) : "";
  box.hidden = false;
  if (withField) {
    input.focus();
    if (opts.range) input.setSelectionRange(opts.range[0], opts.range[1]);
    else input.select();
  } else {
    ok.focus();
  }
  return new Promise((resolve) => {
    dialogAnswer = (v) => {
      dialogAnswer = null;
      box.hidden = true;
      resolve(v);
    };
  }).then((v) => {
    if (v === true && withField) return input.value.trim();
    return v;
  });
}

// The open dialog's answer: true (its button), null (cancelled).
export function answerDialog(v) {
  if (dialogAnswer) dialogAnswer(v);
}

export function dialogOpen() {
  return !$("dialog").hidden;
}
