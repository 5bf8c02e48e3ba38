// The snippet sheet: a new snippet or one being edited (or deleted). The
// program's error text shows under the fields.
import { invoke } from "../../lib/bridge.js";
import { $, closesOnBackdrop, setText, str, toast } from "../../lib/dom.js";
import { confirmAction } from "../../lib/confirm.js";

const FOCUS_AFTER = 30;

let editing = null; // the snippet being edited; null for a new one
let changed = () => {}; // after a save or a deletion

export function openSnippetEditor(s) {
  editing = s || null;
  setText("snippet-title", s ? "编辑常用片段" : "新建常用片段");
  $("snippet-name").value = s ? str(s.title) : "";
  $("snippet-text").value = s ? str(s.text) : "";
  $("snippet-pinned").checked = !!(s && s.pinned === true);
  plainHint();
  $("snippet-delete").hidden = !s;
  $("sheet-snippet").hidden = false;
  setTimeout(() => {
    (s ? $("snippet-text") : $("snippet-name")).focus();
  }, FOCUS_AFTER);
}

function plainHint() {
  setText("snippet-hint", "内容只保存在这台电脑，后续会通过加密连接同步到你自己的其他电脑。");
  $("snippet-hint").classList.remove("error");
}

function close() {
  $("sheet-snippet").hidden = true;
  editing = null;
}

function showError(error) {
  setText("snippet-hint", str(error));
  $("snippet-hint").classList.add("error");
}

function save() {
  const s = editing;
  invoke("snippet_save", {
    id: s ? s.id : null,
    title: $("snippet-name").value,
    text: $("snippet-text").value,
    pinned: $("snippet-pinned").checked,
  }).then(() => {
    close();
    changed();
    toast("常用片段已保存");
  }, showError);
}

function remove() {
  const s = editing;
  if (!s) return;
  confirmAction("删除「" + str(s.title) + "」？", { ok: "删除", danger: true }).then((yes) => {
    if (!yes) return;
    invoke("snippet_delete", { id: s.id }).then(() => {
      close();
      changed();
      toast("已删除常用片段");
    }, showError);
  });
}

// `onChanged` runs after each save or deletion.
export function wireSnippetSheet(onChanged) {
  changed = onChanged;
  $("snippet-save").addEventListener("click", save);
  $("snippet-delete").addEventListener("click", remove);
  $("snippet-cancel").addEventListener("click", close);
  // A refusal is about the fields as they were: editing them answers it.
  for (const id of ["snippet-name", "snippet-text"]) {
    $(id).addEventListener("input", () => {
      if ($("snippet-hint").classList.contains("error")) plainHint();
    });
  }
  closesOnBackdrop("sheet-snippet", close);
}
