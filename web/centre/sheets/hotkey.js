// The hotkey sheet, for the centre's or the quick panel's hotkey: the next
// combination pressed is the new one; Backspace clears it, Esc cancels.
import { call, ignore } from "../../lib/bridge.js";
import { $, closesOnBackdrop, setText, str, toast } from "../../lib/dom.js";
import { centre, getState, settings } from "../state.js";
import { hotkeyPress, isWinKey } from "../rules.js";

let quick = null; // true: the quick panel's; false: the centre's; null: closed
let winDown = false; // the Win key is held (seen from its own presses)
let pressed = 0; // the combinations pressed so far: only the last one's answer counts

export function openHotkey(forQuick) {
  quick = forQuick;
  const set = settings();
  setText("hotkey-title", forQuick ? "呼出快捷面板的快捷键" : "呼出完整窗口的快捷键");
  const field = forQuick ? "quick_hotkey" : "hotkey";
  const refused = centre.state && centre.state.hotkeyRefusals ? centre.state.hotkeyRefusals : {};
  // A stored hotkey the program refused is not set.
  $("hotkey-input").value = typeof refused[field] === "string" ? "" : str(set[field]);
  $("sheet-hotkey").hidden = false;
  winDown = false;
}

function close() {
  $("sheet-hotkey").hidden = true;
  quick = null;
  pressed++;
}

function onKey(e) {
  if ($("sheet-hotkey").hidden) return;
  if (isWinKey(e)) {
    winDown = true;
    return;
  }
  if (e.target && e.target.closest && e.target.closest("button") && (e.key === "Enter" || e.key === " ")) return;
  if (e.key === "Tab") return;
  const press = hotkeyPress(e, winDown);
  if (!press) return;
  e.preventDefault();
  e.stopPropagation();
  const seq = ++pressed;
  if (press.close) close();
  else if (press.clear) $("hotkey-input").value = "";
  else offer(press.text, seq);
}

// The program judges each combination; a refused one is said and the field
// keeps what it had.
function offer(text, seq) {
  call("check_hotkey", { hotkey: text })
    .then((refused) => {
      if (seq !== pressed || $("sheet-hotkey").hidden) return;
      if (typeof refused === "string" && refused) toast(refused, "error");
      else $("hotkey-input").value = text;
    })
    .catch(ignore);
}

function onKeyUp(e) {
  if (isWinKey(e)) winDown = false;
}

function save() {
  const forQuick = quick;
  if (forQuick === null) return;
  const hotkey = $("hotkey-input").value;
  call(forQuick ? "set_quick_hotkey" : "set_hotkey", { hotkey })
    .then(() => {
      close();
      toast(hotkey ? "快捷键已改为 " + hotkey : "已关闭快捷键");
      // The hints below the switches come from the state.
      getState().catch(ignore);
    })
    .catch(ignore);
}

export function wireHotkeySheet() {
  $("hotkey-save").addEventListener("click", save);
  $("hotkey-cancel").addEventListener("click", close);
  closesOnBackdrop("sheet-hotkey", close);
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("keyup", onKeyUp, true);
  // A Win key let go in another window is never seen here.
  window.addEventListener("blur", () => {
    winDown = false;
  });
}
