// The quick panel's rules that need no page: entries from the two lists, the
// search filter, the status line and the age of an entry. A plain script that
// sets window.ZeltoQuickModel, so node can load it the way the page does.
(function (root) {
  "use strict";

  // Snippets first, in the order given, then the history, newest first.
  function entries(snippetList, historyList) {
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

  function filter(all, search) {
    const query = String(search || "").trim().toLowerCase();
    if (!query) return all.slice();
    return all.filter((e) => {
      const hay = [e.source === "snippet" ? e.title || "" : "", e.text || "", e.kind || ""].join(" ").toLowerCase();
      return hay.includes(query);
    });
  }

  function clampIndex(index, length) {
    if (length <= 0) return 0;
    return Math.min(Math.max(0, index | 0), length - 1);
  }

  // Arrow keys wrap around at both ends.
  function step(index, length, delta) {
    if (length <= 0) return 0;
    return (((index + delta) % length) + length) % length;
  }

  function status(visible, all) {
    if (!visible.length) return "没有匹配的剪贴板记录";
    const snippets = all.filter((e) => e.source === "snippet").length;
    let text = visible.length + " 条 · ";
    if (snippets > 0) text += snippets + " 个常用 · ";
    text += visible.some((e) => e.kind === "image") ? "文字与图片" : "文字";
    return text;
  }

  function age(at, nowMs) {
    const seconds = Math.max(0, Math.floor((nowMs - Number(at || 0)) / 1000));
    if (seconds < 60) return "刚刚";
    if (seconds < 3600) return Math.floor(seconds / 60) + " 分钟前";
    return Math.floor(seconds / 3600) + " 小时前";
  }

  function oneLine(text) {
    return String(text || "").replace(/\s+/g, " ").trim();
  }

  // What an entry shows: badge, label, preview and meta line.
  function describe(entry, nowMs, render) {
    const when = age(entry.at, nowMs);
    if (entry.source === "snippet") {
      return {
        badge: "常用",
        label: entry.title || "",
        preview: oneLine(render ? render(entry.text) : entry.text),
        meta: (entry.pinned ? "置顶" : "常用") + " · " + when,
      };
    }
    const from = entry.from === "phone" ? "手机" : "电脑";
    if (entry.kind === "image") {
      return { badge: entry.thumb ? null : "IMG", thumb: entry.thumb || null, label: "图片", preview: "图片记录", meta: from + " · " + when };
    }
    return { badge: "TXT", label: entry.text || "", preview: oneLine(entry.text), meta: from + " · " + when };
  }

  // Whether the AI bar is shown: a visible text or snippet.
  function hasText(visible) {
    return visible.some((e) => e.kind === "text" || e.kind === "snippet");
  }

  root.ZeltoQuickModel = Object.freeze({ entries, filter, clampIndex, step, status, age, describe, hasText, oneLine });
})(typeof window !== "undefined" ? window : globalThis);
