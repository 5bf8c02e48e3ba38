// A confirmation in the page itself, in its style and theme (the browser's own
// box is light, English and titled with the page's address). One question,
// 取消 and the action's word: Enter confirms (unless 取消 has the focus), Esc
// or a click beside it cancels. While it is open the focus stays on its
// buttons and no key reaches the page below; afterwards the focus goes back
// where it was. A new question replaces an open one, which counts as cancelled.
import { button, el } from "./dom.js";

let current = null;

// The question's text goes in as text; `ok` is the confirming button's word,
// `danger` paints it as a destructive action; `from`, where the focus goes
// back to, is the focused element unless given (a button disabled while its
// answer came has lost the focus). Resolves true or false.
export function confirmAction(question, { ok = "确定", danger = false, from = document.activeElement } = {}) {
  if (current) current(false);
  const cancel = button("btn", "取消");
  cancel.id = "confirm-cancel";
  const yes = button("btn " + (danger ? "danger-fill" : "primary"), ok);
  yes.id = "confirm-ok";
  const foot = el("div", "sheet-foot");
  foot.append(cancel, yes);
  const box = el("div", { class: "sheet confirm", role: "alertdialog", "aria-modal": "true", "aria-describedby": "confirm-text" });
  box.append(el("p", { class: "confirm-text", id: "confirm-text" }, question), foot);
  const backdrop = el("div", { class: "backdrop confirm-backdrop", id: "confirm" });
  backdrop.append(box);

  return new Promise((resolve) => {
    const onKey = (e) => {
      e.stopImmediatePropagation();
      if (e.isComposing) return;
      if (e.key === "Escape") {
        e.preventDefault();
        answer(false);
      } else if (e.key === "Enter") {
        e.preventDefault();
        // A held Enter that opened the question does not answer it.
        if (!e.repeat) answer(document.activeElement !== cancel);
      } else if (e.key === "Tab") {
        e.preventDefault();
        (document.activeElement === yes ? cancel : yes).focus();
      }
    };
    const keepFocus = (e) => {
      if (!box.contains(e.target)) yes.focus();
    };
    const answer = (value) => {
      if (current !== answer) return;
      current = null;
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", keepFocus, true);
      backdrop.remove();
      if (from && from.isConnected && typeof from.focus === "function") from.focus();
      resolve(value);
    };
    current = answer;
    cancel.addEventListener("click", () => answer(false));
    yes.addEventListener("click", () => answer(true));
    backdrop.addEventListener("click", (e) => {
      if (e.target === backdrop) answer(false);
    });
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", keepFocus, true);
    document.body.append(backdrop);
    yes.focus();
  });
}
