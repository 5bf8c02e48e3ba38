/*
 * Carries snippet changes between the store, the open pages and other connected PCs. Page commands
 * change the store first, then send the stored record to peers, start the cloud upload and emit
 * the two page events. The received-record road merges into the store and passes on only records
 * that changed it. The connect road sends a new PC the full list in one ordered task. Sessions are
 * chosen under the sessions lock, and sends are started only after that lock is released.
 */
#include "core/snippet_sync/commands.hpp"

#include "core/engine/broadcast.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::snippets {

namespace {

// A session counts as a snippet PC when its platform is "windows" and its app flag is off.
bool is_snippet_peer(const Session& s) { return s.platform == "windows" && !s.app; }

void announce(const SnippetHooks& hooks) {
  // Without an emit hook nothing is announced, but callers still send and upload.
  if (!hooks.emit) return;
  hooks.emit("snippetsChanged", json::Value::object());
  hooks.emit("clipHistory", json::Value::object());
}

// A local change goes to the other PCs now and to the relay's copy later.
void publish(Engine& engine, const SnippetHooks& hooks, const Snippet& changed) {
  send_snippet_to_peers(engine, changed);
  if (hooks.spawn_snippet_upload) hooks.spawn_snippet_upload();
  announce(hooks);
}

net::awaitable<void> send_in_order(SessionSender sender, std::vector<Snippet> list) {
  // Each frame is awaited before the next one starts, which keeps the list's order on the session.
  for (Snippet& s : list) co_await send_snippet_frame(sender, std::move(s));
}

}  // namespace

json::Ordered snippet_list(const SnippetStore& store) {
  json::Ordered out = json::Ordered::array();
  // Each live snippet becomes a nine-key page record, in the order live_snippets returns.
  for (const Snippet& s : live_snippets(store)) out.push_back(snippet_to_record(s));
  return out;
}

json::Ordered snippet_save(SnippetStore& store, Engine& engine, const SnippetHooks& hooks,
                           const std::optional<std::string>& id, const std::string& title, const std::string& text,
                           bool pinned) {
  // A save error propagates before anything is published, so peers never get a record the store
  // refused.
  Snippet stored = save_snippet(store, id, title, text, pinned);
  publish(engine, hooks, stored);
  return snippet_to_record(stored);
}

bool snippet_delete(SnippetStore& store, Engine& engine, const SnippetHooks& hooks, const std::string& id) {
  if (!delete_snippet(store, id)) return false;
  // The record is looked up again so the tombstone itself goes out, with its new version and
  // deleted_at.
  for (const Snippet& s : list_snippets(store)) {
    if (s.id == id) {
      send_snippet_to_peers(engine, s);
      break;
    }
  }
  if (hooks.spawn_snippet_upload) hooks.spawn_snippet_upload();
  announce(hooks);
  return true;
}

void snippet_activate(const SnippetStore& store, const SnippetHooks& hooks, const std::string& id,
                      const std::string& text) {
  if (!find_snippet(store, id)) throw Error("这个常用片段已经不存在");
  // With no copy_text hook, a valid activation does nothing.
  if (hooks.copy_text) hooks.copy_text(text);
}

void forward_snippet_sync(SnippetStore& store, Engine& engine, const SnippetHooks& hooks, const ev::SnippetSync& event) {
  std::optional<Snippet> stored;
  try {
    // None means the record was refused or was not newer than the one held, so only real changes
    // travel on.
    stored = store.merge_remote_record(event.snippet);
  } catch (const std::exception& e) {
    // The failure is logged and swallowed, so the caller keeps going; no page event is emitted and
    // nothing is forwarded.
    std::string line = "[snippet] merge failed: " + full_error_text(e);
    if (hooks.log) {
      hooks.log(line);
    } else {
      program::app_log(line);
    }
    return;
  }
  if (!stored) return;
  // Senders are copied out under the sessions lock and used only after it is released.
  std::vector<SessionSender> others = engine.sessions.with([&](std::map<std::string, Session>& sessions) {
    std::vector<SessionSender> out;
    for (const auto& [peer_id, s] : sessions) {
      // Skipping event.peer keeps the record from bouncing back to the PC that sent it.
      if (peer_id != event.peer && is_snippet_peer(s)) out.push_back(s.sender);
    }
    return out;
  });
  // As this PC keeps it: a date from the future is not passed on.
  for (SessionSender& sender : others) spawn_broadcast(std::move(sender), *stored);
  announce(hooks);
}

void push_snippets_to_peer(const SnippetStore& store, Engine& engine, const std::string& peer_id) {
  std::vector<Snippet> all = list_snippets(store);
  std::optional<SessionSender> sender = engine.sessions.with([&](std::map<std::string, Session>& sessions) {
    std::optional<SessionSender> out;
    auto it = sessions.find(peer_id);
    if (it != sessions.end() && is_snippet_peer(it->second)) out = it->second.sender;
    return out;
  });
  // Nothing is spawned for an unknown or non-PC peer, or when the store holds no records.
  if (!sender || all.empty()) return;
  // The push task runs on the session sender's own executor.
  auto ex = sender->get_executor();
  rt::spawn(ex, send_in_order(std::move(*sender), std::move(all)), "snippet push");
}

}  // namespace zelto::snippets
