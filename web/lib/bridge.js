// The pages' side of the program: its commands and events over window.zelto,
// which is in every page before its modules run (bridge.js at the top of web/,
// put there by the window or by the page host).
import { toast } from "./dom.js";

const zelto = window.zelto;

// A command's result; a failure rejects with its error text.
export function invoke(cmd, args) {
  return zelto.invoke(cmd, args || {});
}

// A command whose failure the user should see: an error toast, and the
// failure passed on.
export function call(cmd, args) {
  return invoke(cmd, args).catch((error) => {
    toast(String(error), "error");
    throw error;
  });
}

// fn({event, payload}) for each program event of that name, in the order sent;
// returns what stops it.
export function listen(event, fn) {
  return zelto.listen(event, fn);
}

// The page's window: label, minimize(), toggleMaximize(), close(),
// startDragging(), holdPage(hold) and ready() (nothing in a browser).
export const appWindow = zelto.window;

// For failures already shown, or not worth showing.
export function ignore() {}
