// The quick panel's rules that need no page: entries from the two lists, the
// search filter, the status line and the age of an entry. Node's tests import
// it as the page does.
import { age as formatAge } from "../lib/format.js";

// Snippets first, in the order given, then the history, newest first.
export function entries(snippetList, historyList) {
  const out = [];
  for (const s of snippetList || []) {
    out.push({
      source: "snippet",
      id: s.id,
      kind: "snippet",
      title: s.title,
      text: s.text,
      at: s.updated_at,
      pinned: !!s.pinned,
    });
  }
  for (const h of historyList || []) out.push(Object.assign({ source: "history" }, h));
  return out;
}

export function filter(all, search) {
  const query = String(search || "").trim().toLowerCase();
  if (!query) return all.slice();
  return all.filter((e) => {
    const hay = [e.source === "snippet" ? e.title || "" : "", e.text || "", e.kind || ""].join(" ").toLowerCase();
    return hay.includes(query);
  });
}

export function clampIndex(index, length) {
  if (length <= 0) return 0;
  return Math.min(Math.max(0, index | 0), length - 1);
}

// Arrow keys wrap around at both ends.
export function step(index, length, delta) {
  if (length <= 0) return 0;
  return (((index + delta) % length) + length) % length;
}

// With nothing shown the list itself says why, so the line stays empty.
export function status(visible) {
  if (!visible.length) return "";
  const snippets = visible.filter((e) => e.source === "snippet").length;
  let text = visible.length + " 条 · ";
  if (snippets > 0) text += snippets + " 个常用 · ";
  text += visible.some((e) => e.kind === "image") ? "文字与图片" : "文字";
  return text;
}

// The panel counts hours past a day, never a date.
export const AGE_RULE = { dates: false };

export function age(at, nowMs) {
  return formatAge(at, nowMs, AGE_RULE);
}

export function oneLine(text) {
  return String(text || "").replace(/\s+/g, " ").trim();
}

// What an entry shows: badge, label, preview and what its meta line says
// before the entry's age ("置顶 · 5 分钟前"), which the page keeps current.
export function describe(entry, render) {
  if (entry.source === "snippet") {
    return {
      badge: "常用",
      label: entry.title || "",
      preview: oneLine(render ? render(entry.text) : entry.text),
      meta: entry.pinned ? "置顶" : "常用",
    };
  }
  const from = entry.from === "phone" ? "手机" : "电脑";
  if (entry.kind === "image") {
    return { badge: entry.thumb ? null : "IMG", thumb: entry.thumb || null, label: "图片", preview: "图片记录", meta: from };
  }
  return { badge: "TXT", label: entry.text || "", preview: oneLine(entry.text), meta: from };
}

// Whether the AI bar is shown: a visible text or snippet.
export function hasText(visible) {
  return visible.some((e) => e.kind === "text" || e.kind === "snippet");
}

// Whether the page holds work the user has not finished, which a long hide
// must not throw away: an open snippet editor or settings dialog, an AI answer
// on show, or a question typed for the AI.
export function holdsWork({ editorOpen, settingsOpen, aiShown, prompt }) {
  return !!(editorOpen || settingsOpen || aiShown || String(prompt || "").trim());
}

// The theme the settings choose (外观): light or dark, anything else follows
// the system, as in the other windows.
export function themeOf(state) {
  const value = state && state.settings ? state.settings.theme : undefined;
  return value === "light" || value === "dark" ? value : "system";
}
