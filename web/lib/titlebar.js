// The title bar of a frameless window ([data-titlebar]): dragging moves the
// window, a double click maximises or restores it, and buttons carrying
// data-window="minimize", "toggleMaximize" or "close" do that. The browser's
// context menu is off.
import { appWindow } from "./bridge.js";

export function wireTitlebar() {
  const bar = document.querySelector("[data-titlebar]");
  if (bar) {
    bar.addEventListener("mousedown", (e) => {
      if (e.button === 0 && !e.target.closest("button")) appWindow.startDragging();
    });
    bar.addEventListener("dblclick", (e) => {
      if (!e.target.closest("button")) appWindow.toggleMaximize();
    });
  }
  for (const button of document.querySelectorAll("button[data-window]")) {
    const op = button.dataset.window;
    if (typeof appWindow[op] === "function") button.addEventListener("click", () => appWindow[op]());
  }
  document.addEventListener("contextmenu", (e) => e.preventDefault());
}
