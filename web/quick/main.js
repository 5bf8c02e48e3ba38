// The quick panel: snippets and clipboard history in one list, searched and
// chosen with the keyboard or the pointer; a choice is pasted into the window
// the user was typing in (or only copied). The window is shown without the
// keyboard; a press outside the list asks for it. Every text of the history,
// the snippets and the AI enters the page through textContent only.
import { invoke, listen, appWindow, ignore } from "../lib/bridge.js";
import { ageText } from "../lib/ages.js";
import { $ } from "../lib/dom.js";
import { render as renderSnippet } from "../lib/snippets.js";
import { applyTheme } from "../lib/theme.js";
import * as M from "./model.js";

const render = (text) => renderSnippet(text, new Date());

const ACTIVATION_HOLD_MS = 1200;
const EDITOR_FOCUS_DELAY_MS = 30;

const state = {
  snippets: [],
  history: [],
  all: [],
  visible: [],
  selected: 0,
  composing: false,
  editing: null,
  activating: false,
  keyboard: false,
};

const list = $("quickList");
const search = $("quickSearch");
const statusLine = $("quickStatus");

function setStatus(text) {
  statusLine.textContent = text;
}

// ------------------------------------------------------------ the list

async function refresh() {
  const [snippets, history] = await Promise.all([
    invoke("snippet_list").catch(() => []),
    invoke("clip_history").catch(() => []),
  ]);
  state.snippets = Array.isArray(snippets) ? snippets : [];
  state.history = Array.isArray(history) ? history : [];
  state.all = M.entries(state.snippets, state.history);
  applyFilter();
}

function applyFilter() {
  state.visible = M.filter(state.all, search.value);
  state.selected = M.clampIndex(state.selected, state.visible.length);
  $("quickAiTools").hidden = !M.hasText(state.visible);
  renderList();
}

function renderList() {
  setStatus(M.status(state.visible));
  list.replaceChildren();
  if (!state.visible.length) {
    const empty = document.createElement("div");
    empty.className = "quick-empty";
    const head = document.createElement("strong");
    // An empty history invites copying; a search that hides every entry
    // says that nothing matched.
    if (state.all.length) {
      head.textContent = "没有匹配的剪贴板记录";
      empty.append(head);
    } else {
      head.textContent = "没有可用的剪贴板历史";
      const line = document.createElement("span");
      line.textContent = "在任意应用复制文字或图片后会出现在这里";
      empty.append(head, line);
    }
    list.append(empty);
    return;
  }
  const now = Date.now();
  state.visible.forEach((entry, index) => {
    const shown = M.describe(entry, render);
    const item = document.createElement("button");
    item.type = "button";
    item.className = "quick-item" + (index === state.selected ? " selected" : "") + (entry.pinned ? " pinned" : "");
    item.setAttribute("role", "option");
    item.dataset.index = String(index);
    const badge = document.createElement("span");
    badge.className = "badge";
    if (shown.thumb) {
      const img = document.createElement("img");
      img.src = shown.thumb;
      img.alt = "";
      badge.append(img);
    } else {
      badge.textContent = shown.badge;
    }
    const body = document.createElement("span");
    body.className = "body";
    const label = document.createElement("span");
    label.className = "label";
    label.textContent = shown.label;
    const preview = document.createElement("span");
    preview.className = "preview";
    preview.textContent = shown.preview;
    const meta = document.createElement("span");
    meta.className = "meta";
    meta.append(shown.meta + " · ", ageText(entry.at, now, M.AGE_RULE));
    body.append(label, preview, meta);
    item.append(badge, body);
    item.addEventListener("click", (e) => activate(entry, !e.shiftKey));
    item.addEventListener("dblclick", () => {
      if (entry.source === "snippet") openEditor(entry);
    });
    list.append(item);
  });
  const selected = list.children[state.selected];
  if (selected && selected.scrollIntoView) selected.scrollIntoView({ block: "nearest" });
}

function select(index) {
  state.selected = index;
  renderList();
}

// ------------------------------------------------------------ choosing

function entryText(entry) {
  return entry.source === "snippet" ? render(entry.text) : entry.text || "";
}

async function activate(entry, paste) {
  if (!entry || state.activating) return;
  state.activating = true;
  setTimeout(() => {
    state.activating = false;
  }, ACTIVATION_HOLD_MS);
  state.keyboard = false;
  try {
    if (entry.source === "snippet") {
      await invoke("quick_snippet_activate", { id: entry.id, text: render(entry.text), paste });
    } else {
      await invoke("quick_activate", { id: entry.id, paste });
    }
  } catch (error) {
    state.activating = false;
    setStatus(String(error));
  }
}

function hide() {
  state.keyboard = false;
  invoke("quick_hide").catch((error) => setStatus(String(error)));
}

// ------------------------------------------------------------ AI

async function runAi(action) {
  const entry = state.visible[state.selected];
  if (!entry) return;
  const text = entryText(entry);
  if (!text.trim()) {
    setStatus("这条记录没有可总结的文字");
    return;
  }
  const box = $("quickAi");
  const out = $("quickAiText");
  box.hidden = false;
  out.textContent = "正在请求 AI…";
  const prompt = $("quickAiPrompt").value.trim();
  try {
    const result = await invoke("ai_run", {
      action,
      input: text,
      instruction: prompt || null,
      language: action === "translate" ? "中文" : null,
    });
    out.textContent = result && typeof result.text === "string" ? result.text : "";
  } catch (error) {
    out.textContent = String(error);
  }
}

// ------------------------------------------------------------ snippet editor

function openEditor(entry) {
  state.editing = entry || null;
  $("quickEditorHeading").textContent = entry ? "编辑固定短语" : "新建固定短语";
  $("quickEditorName").value = entry ? entry.title || "" : "";
  $("quickEditorName").placeholder = "名称，例如工作邮箱";
  $("quickEditorText").value = entry ? entry.text || "" : "";
  $("quickEditorPinned").checked = entry ? !!entry.pinned : true;
  $("quickEditorDelete").hidden = !entry;
  $("quickEditor").hidden = false;
  if (entry) $("quickEditorText").focus();
  else setTimeout(() => $("quickEditorName").focus(), EDITOR_FOCUS_DELAY_MS);
}

function closeEditor() {
  $("quickEditor").hidden = true;
  state.editing = null;
}

async function saveEditor() {
  try {
    await invoke("snippet_save", {
      id: state.editing ? state.editing.id : null,
      title: $("quickEditorName").value,
      text: $("quickEditorText").value,
      pinned: $("quickEditorPinned").checked,
    });
  } catch (error) {
    $("quickEditorName").value = "";
    $("quickEditorName").placeholder = String(error);
    return;
  }
  closeEditor();
  await refresh();
  setStatus("固定短语已保存");
}

async function deleteEditor() {
  if (!state.editing) return;
  try {
    await invoke("snippet_delete", { id: state.editing.id });
  } catch (error) {
    setStatus(String(error));
  }
  closeEditor();
  await refresh();
}

// ------------------------------------------------------------ settings

async function openSettings() {
  try {
    const [snapshot, ai] = await Promise.all([invoke("get_state"), invoke("ai_status")]);
    $("quickWinV").checked = !!(snapshot && snapshot.settings && snapshot.settings.win_v_takeover);
    $("quickAiProvider").value = (ai && ai.provider) || "deepseek";
    $("quickAiBase").value = (ai && ai.baseUrl) || "";
    $("quickAiModel").value = (ai && ai.model) || "";
    $("quickAiKey").value = "";
    $("quickSettings").hidden = false;
  } catch (error) {
    setStatus(String(error));
  }
}

async function saveSettings() {
  try {
    await invoke("set_settings", { patch: { win_v_takeover: $("quickWinV").checked } });
    const key = $("quickAiKey").value.trim();
    await invoke("ai_save", {
      provider: $("quickAiProvider").value,
      baseUrl: $("quickAiBase").value,
      model: $("quickAiModel").value,
      apiKey: key || null,
    });
    $("quickSettings").hidden = true;
    setStatus("设置已保存");
  } catch (error) {
    setStatus(String(error));
  }
}

// ------------------------------------------------------------ keyboard and pointer

document.addEventListener("keydown", (e) => {
  if (state.composing || e.isComposing) return;
  if (!$("quickEditor").hidden || !$("quickSettings").hidden) return;
  if (e.key === "Escape") {
    e.preventDefault();
    hide();
  } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    runAi("summary");
  } else if (e.key === "Enter" && e.target !== $("quickAiPrompt")) {
    e.preventDefault();
    activate(state.visible[state.selected], !e.shiftKey);
  } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    select(M.step(state.selected, state.visible.length, e.key === "ArrowDown" ? 1 : -1));
  } else if (e.ctrlKey && !e.altKey && /^[1-9]$/.test(e.key)) {
    e.preventDefault();
    const entry = state.visible[Number(e.key) - 1];
    if (entry) activate(entry, true);
  }
});

// A press outside the list asks for the keyboard; a press on an entry does
// not, so the previous window keeps its caret for the paste.
document.addEventListener("mousedown", (e) => {
  if (state.keyboard || e.target.closest(".quick-item")) return;
  state.keyboard = true;
  const field = e.target.closest("input, textarea, select");
  invoke("quick_enable_keyboard")
    .then(() => {
      if (field) field.focus();
    })
    .catch((error) => {
      state.keyboard = false;
      setStatus(String(error));
    });
});

// The window is hidden between uses, never closed: each time it comes up
// again it starts with an empty search, the whole list and the first entry
// selected. Reset as it goes away, so the next showing draws no stale query,
// and again as it comes back, then read the lists afresh.
function startOver() {
  state.composing = false;
  search.value = "";
  state.selected = 0;
  applyFilter();
}

document.addEventListener("visibilitychange", () => {
  startOver();
  if (document.visibilityState !== "visible") return;
  search.focus();
  refresh();
});

window.addEventListener("focus", () => {
  state.keyboard = true;
  state.activating = false;
  refresh();
});

$("quickBar").addEventListener("mousedown", (e) => {
  if (e.button === 0 && !e.target.closest("button")) appWindow.startDragging();
});
$("quickAdd").addEventListener("click", () => openEditor(null));
$("quickSettingsBtn").addEventListener("click", openSettings);
$("quickClose").addEventListener("click", hide);
$("quickAiClose").addEventListener("click", () => {
  $("quickAi").hidden = true;
});
for (const button of document.querySelectorAll("[data-ai]")) {
  button.addEventListener("click", () => runAi(button.dataset.ai));
}
search.addEventListener("input", () => {
  if (!state.composing) applyFilter();
});
search.addEventListener("compositionstart", () => {
  state.composing = true;
});
search.addEventListener("compositionend", () => {
  state.composing = false;
  applyFilter();
});
$("quickEditorForm").addEventListener("submit", (e) => {
  e.preventDefault();
  saveEditor();
});
$("quickEditorCancel").addEventListener("click", closeEditor);
$("quickEditorDelete").addEventListener("click", deleteEditor);
$("quickSettingsForm").addEventListener("submit", (e) => {
  e.preventDefault();
  saveSettings();
});
$("quickSettingsCancel").addEventListener("click", () => {
  $("quickSettings").hidden = true;
});
document.addEventListener("contextmenu", (e) => e.preventDefault());

// While it holds unfinished work the page asks its window to keep it when
// hidden; otherwise a long hide lets it go (the next show loads it anew).
let held = false;
function syncHold() {
  const hold = M.holdsWork({
    editorOpen: !$("quickEditor").hidden,
    settingsOpen: !$("quickSettings").hidden,
    aiShown: !$("quickAi").hidden,
    prompt: $("quickAiPrompt").value,
  });
  if (hold === held) return;
  held = hold;
  appWindow.holdPage(hold);
}
const shownBoxes = new MutationObserver(syncHold);
for (const id of ["quickEditor", "quickSettings", "quickAi"]) {
  shownBoxes.observe($(id), { attributes: true, attributeFilter: ["hidden"] });
}
$("quickAiPrompt").addEventListener("input", syncHold);
document.addEventListener("visibilitychange", syncHold);

// 外观 as the other windows follow it: read at load, and from every state the
// program sends (a change of the setting sends one).
function followTheme(snapshot) {
  applyTheme(M.themeOf(snapshot));
}

listen("clipHistory", refresh);
listen("snippetsChanged", refresh);
listen("state", (e) => followTheme(e.payload));
search.focus();
// The window is shown once the page is drawn in its theme with its list, never
// in the bare page's light colours first.
Promise.all([invoke("get_state").then(followTheme, ignore), refresh()])
  .catch(ignore)
  .then(() => appWindow.ready());
