#pragma once
// The snippet side of the program between the store, the pages and the other
// PCs: the page commands (snippet_list, snippet_save, snippet_delete,
// snippet_activate) and the two roads of the engine-event forwarder (a
// received snippet.sync, and the snapshot for a PC that connects).
//
// The store lock is always released before anything is sent or emitted, so a
// slow session never holds up the store. Errors are zelto::Error with the text
// the page shows.
#include <functional>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/engine/event.hpp"
#include "core/json/reader.hpp"
#include "core/program/app_log.hpp"
#include "core/snippets/store.hpp"

namespace zelto::snippets {

// What the snippet roads call outside the store and the engine.
struct SnippetHooks {
  // A page event to every window; here always with an empty object.
  std::function<void(const std::string& event, const json::Value& payload)> emit;
  // Puts a text on the clipboard as the program's own value (the clip state's copy_text).
  std::function<void(const std::string& text)> copy_text;
  // Starts the cloud upload of a fresh snapshot; nothing happens while it is empty.
  std::function<void()> spawn_snippet_upload;
  program::LogFn log;  // app_log when empty
};

// The live snippets in display order, as page records (nine keys in order).
json::Ordered snippet_list(const SnippetStore& store);

// Saves, then sends the stored record to the other PCs, starts the upload,
// emits "snippetsChanged" and "clipHistory"; returns the stored record.
json::Ordered snippet_save(SnippetStore& store, Engine& engine, const SnippetHooks& hooks,
                           const std::optional<std::string>& id, const std::string& title, const std::string& text,
                           bool pinned);

// True after a live snippet became a tombstone (sent, uploaded and announced
// like a save); false, with nothing sent or emitted, when there was none.
bool snippet_delete(SnippetStore& store, Engine& engine, const SnippetHooks& hooks, const std::string& id);

// Copies `text` (the page's rendering of the snippet, not the stored text)
// when a live snippet with that id exists; "这个常用片段已经不存在" otherwise,
// with the clipboard left alone.
void snippet_activate(const SnippetStore& store, const SnippetHooks& hooks, const std::string& id,
                      const std::string& text);

// The SnippetSync road: merges the received record; when the store changed,
// forwards it to every other live session of a PC ("windows", not the
// companion app, never the sender) and emits "snippetsChanged" and
// "clipHistory". A write error is logged as "[snippet] merge failed: <text>".
void forward_snippet_sync(SnippetStore& store, Engine& engine, const SnippetHooks& hooks, const ev::SnippetSync& event);

// The peerConnected road: when the session of `peer_id` is a PC's and not the
// companion app's, sends it every record (tombstones included), oldest first,
// in one task so they arrive in that order.
void push_snippets_to_peer(const SnippetStore& store, Engine& engine, const std::string& peer_id);

}  // namespace zelto::snippets
