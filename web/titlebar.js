// The title bar of a frameless window: dragging moves the window, a double
// click maximises or restores it, and buttons carrying data-window="minimize",
// "toggleMaximize" or "close" do that. The browser's context menu is off.
(function () {
  "use strict";
  const w = window.zelto.window;
  const bar = document.querySelector("[data-titlebar]");
  if (bar) {
    bar.addEventListener("mousedown", (e) => {
      if (e.button === 0 && !e.target.closest("button")) w.startDragging();
    });
    bar.addEventListener("dblclick", (e) => {
      if (!e.target.closest("button")) w.toggleMaximize();
    });
  }
  for (const button of document.querySelectorAll("button[data-window]")) {
    const op = button.dataset.window;
    if (typeof w[op] === "function") button.addEventListener("click", () => w[op]());
  }
  document.addEventListener("contextmenu", (e) => e.preventDefault());
})();
