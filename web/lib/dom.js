// The pages' DOM helpers. Every text from the program, a peer or the user goes
// in as textContent or an attribute, never as markup.
import { errorParts } from "./format.js";

export function $(id) {
  return document.getElementById(id);
}

// "" for undefined and null, else the value as text.
export function str(v) {
  return v === undefined || v === null ? "" : String(v);
}

// el("div", "class names", "text") or el("div", {class, text, title, ...}):
// class and text set those, disabled, hidden and checked the properties,
// other names the attribute. Undefined and null values are left out.
export function el(tag, props, text) {
  const node = document.createElement(tag);
  if (typeof props === "string") {
    if (props) node.className = props;
  } else if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null) continue;
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = String(v);
      else if (k === "disabled" || k === "hidden" || k === "checked") node[k] = !!v;
      else node.setAttribute(k, String(v));
    }
  }
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A plain button: classes, text, an optional tooltip and click handler.
export function button(cls, text, title, onClick) {
  const b = el("button", cls, text);
  b.type = "button";
  if (title) b.title = title;
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

export function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = str(text);
}

// Shows or hides an element, by id or itself.
export function show(id, on) {
  const node = typeof id === "string" ? $(id) : id;
  if (node) node.hidden = !on;
}

// Marks the button of a choice group (#groupId) whose data-<key> is `value`.
export function markChoice(groupId, key, value) {
  for (const b of $(groupId).querySelectorAll("button")) {
    const on = b.dataset[key] === value;
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

// A click on the backdrop itself (not on what it holds) closes it.
export function closesOnBackdrop(id, close) {
  $(id).addEventListener("click", (e) => {
    if (e.target === e.currentTarget) close();
  });
}

// Toasts in #toasts, an error one 5 s, another 2.6 s. A new toast replaces the
// one shown, unless the page stacks them (stackToasts()).
let stacking = false;
let toastTimer = null;

export function stackToasts() {
  stacking = true;
}

// A toast that stays while something waits; done() takes it away.
export function waitingToast(text) {
  const box = $("toasts");
  const node = el("div", "toast waiting", str(text));
  if (stacking) {
    box.appendChild(node);
  } else {
    box.replaceChildren(node);
    clearTimeout(toastTimer);
  }
  return { done: () => node.remove() };
}

// An error text's detail line (errorParts) goes below it, smaller.
export function toast(text, kind) {
  const box = $("toasts");
  const { text: main, detail } = errorParts(text);
  const node = el("div", kind === "error" ? "toast error" : "toast", detail ? null : main);
  if (detail) node.append(el("div", "toast-text", main), el("div", "toast-detail", detail));
  const timer = setTimeout(() => {
    if (node.parentNode) node.remove();
  }, kind === "error" ? 5000 : 2600);
  if (stacking) {
    box.appendChild(node);
  } else {
    box.replaceChildren(node);
    clearTimeout(toastTimer);
    toastTimer = timer;
  }
}
