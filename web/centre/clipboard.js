// The management centre's Clipboard page: the snippets (each copied rendered
// on a click, edited in the snippet sheet) and the clipboard history (the
// newest five, or all of them), with the sidebar's count.
import { call, invoke, ignore } from "../lib/bridge.js";
import { $, el, str, toast } from "../lib/dom.js";
import { ageText } from "../lib/ages.js";
import { render as renderSnippet } from "../lib/snippets.js";
import { historyPrint, preview, snippetPrint } from "./rules.js";
import { openSnippetEditor } from "./sheets/snippet.js";

const HISTORY_SHOWN = 5;

// ------------------------------------------------------------ snippets

const snippets = { list: [], print: null };

export function readSnippets() {
  return invoke("snippet_list")
    .then(
      (list) => (Array.isArray(list) ? list.filter((s) => s && typeof s === "object") : []),
      () => []
    )
    .then((list) => {
      const print = snippetPrint(list);
      snippets.list = list;
      if (print === snippets.print) return;
      snippets.print = print;
      drawSnippets();
    });
}

function drawSnippets() {
  const box = $("snippet-list");
  if (!snippets.list.length) {
    box.replaceChildren(el("div", "empty", "还没有常用片段。把账号、手机号或固定回复保存到这里，快捷面板会置顶显示。"));
    return;
  }
  const now = Date.now();
  const cards = snippets.list.map((s) => {
    const card = el("div", "snippet");
    card.dataset.id = str(s.id);
    const title = el("div", "snippet-title");
    title.appendChild(el("span", "snippet-name", str(s.title)));
    if (s.pinned === true) title.appendChild(el("span", "tag accent", "置顶"));
    card.appendChild(title);
    card.appendChild(el("div", "snippet-preview", preview(s.text)));
    const foot = el("div", "snippet-foot");
    foot.appendChild(ageText(s.updated_at, now, {}, "snippet-age"));
    const edit = el("button", { class: "link", type: "button" }, "编辑");
    edit.addEventListener("click", (e) => {
      e.stopPropagation();
      openSnippetEditor(s);
    });
    foot.appendChild(edit);
    card.appendChild(foot);
    card.addEventListener("click", () => {
      activateSnippet(s);
    });
    return card;
  });
  box.replaceChildren(...cards);
}

function activateSnippet(s) {
  const text = renderSnippet(str(s.text));
  call("snippet_activate", { id: s.id, text })
    .then(() => {
      toast("已复制到电脑和手机");
      readHistory();
    })
    .catch(ignore);
}

// ------------------------------------------------------------ history

const history = { list: [], print: null, all: false };

// The history as last read, newest first.
export function historyList() {
  return history.list;
}

export function readHistory() {
  return invoke("clip_history")
    .then(
      (list) => (Array.isArray(list) ? list.filter((h) => h && typeof h === "object") : []),
      () => []
    )
    .then((list) => {
      history.list = list;
      drawHistory(false);
    });
}

function drawHistory(force) {
  const list = history.list;
  const badge = $("badge-clipboard");
  badge.textContent = String(list.length);
  badge.hidden = list.length === 0;
  const print = historyPrint(list, history.all);
  if (!force && print === history.print) return;
  history.print = print;
  $("history-card").hidden = list.length === 0;
  const now = Date.now();
  const shown = history.all ? list : list.slice(0, HISTORY_SHOWN);
  const rows = shown.map((h) => {
    const row = el("div", "row history-item");
    row.dataset.id = str(h.id);
    if (h.kind === "image" && typeof h.thumb === "string" && h.thumb) {
      row.appendChild(el("img", { class: "history-thumb", alt: "", src: h.thumb }));
    }
    const text = el("div", "row-text");
    text.appendChild(el("div", "row-title history-text", h.kind === "image" ? "图片" : str(h.text)));
    const sub = el("div", "row-sub", (h.from === "phone" ? "手机" : "电脑") + " · ");
    sub.appendChild(ageText(h.at, now));
    text.appendChild(sub);
    row.appendChild(text);
    row.addEventListener("click", () => {
      call("clip_recopy_id", { id: h.id })
        .then(() => {
          toast("已复制到电脑和手机");
          readHistory();
        })
        .catch(ignore);
    });
    return row;
  });
  $("history-list").replaceChildren(...rows);
  const more = $("history-more");
  more.hidden = list.length <= HISTORY_SHOWN;
  more.textContent = history.all ? "收起" : "显示全部 " + list.length + " 条";
}

// ------------------------------------------------------------ wiring

export function wireClipboard() {
  $("snippet-new").addEventListener("click", () => {
    openSnippetEditor(null);
  });
  $("history-more").addEventListener("click", () => {
    history.all = !history.all;
    drawHistory(false);
  });
  $("history-clear").addEventListener("click", () => {
    call("clip_history_clear")
      .then(readHistory)
      .catch(ignore);
  });
}
