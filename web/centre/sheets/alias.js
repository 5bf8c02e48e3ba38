// The alias sheet: the name a device shows instead of its model; empty shows
// the model again.
import { call, ignore } from "../../lib/bridge.js";
import { $, closesOnBackdrop, setText, str } from "../../lib/dom.js";

let peer = null;

export function openAlias(p) {
  peer = p;
  const input = $("alias-input");
  input.value = typeof p.alias === "string" ? p.alias : "";
  input.placeholder = str(p.model);
  setText("alias-hint", "型号：" + str(p.model) + "。留空则显示型号。");
  $("sheet-alias").hidden = false;
  input.focus();
}

export function closeAlias() {
  $("sheet-alias").hidden = true;
  peer = null;
}

function save() {
  const p = peer;
  if (!p) return;
  const alias = $("alias-input").value;
  closeAlias();
  call("set_alias", { id: p.id, alias }).catch(ignore);
}

export function wireAliasSheet() {
  $("alias-save").addEventListener("click", save);
  $("alias-cancel").addEventListener("click", closeAlias);
  $("alias-input").addEventListener("keydown", (e) => {
    if (e.key === "Enter") save();
  });
  closesOnBackdrop("sheet-alias", closeAlias);
}
