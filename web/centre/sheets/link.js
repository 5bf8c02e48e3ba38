// The link sheet: a web address opened on the phone the centre controls
// (https:// added when it names no scheme).
import { ignore } from "../../lib/bridge.js";
import { $, closesOnBackdrop, toast } from "../../lib/dom.js";
import { askPhone } from "../state.js";
import { linkToOpen } from "../rules.js";

export function openLink(prefill) {
  const input = $("link-input");
  input.value = prefill || "";
  $("sheet-link").hidden = false;
  input.focus();
}

export function closeLink() {
  $("sheet-link").hidden = true;
}

function openOnPhone() {
  const url = linkToOpen($("link-input").value);
  if (!url) return;
  askPhone("open", { url }, "打开链接")
    .then(() => {
      closeLink();
      toast("已在手机上打开");
    })
    .catch(ignore);
}

export function wireLinkSheet() {
  $("link-open").addEventListener("click", openOnPhone);
  $("link-cancel").addEventListener("click", closeLink);
  $("link-input").addEventListener("keydown", (e) => {
    if (e.key === "Enter") openOnPhone();
  });
  closesOnBackdrop("sheet-link", closeLink);
}
