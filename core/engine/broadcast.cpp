/*
 * Chooses the live sessions that get a clip or a snippet and starts one send task per recipient.
 * The session map is locked only while the senders are copied out, so no send runs under that
 * lock.
 */
#include "core/engine/broadcast.hpp"

#include "core/engine/dispatch.hpp"
#include "core/engine/receive.hpp"
#include "core/engine/transfer.hpp"
#include "core/rt/spawn.hpp"

namespace zelto {

namespace {

// Senders of the live sessions that pass `keep`, collected under the lock and
// used after it is released.
template <class Keep>
std::vector<SessionSender> recipients(Engine& e, Keep keep) {
  return e.sessions.with([&](std::map<std::string, Session>& sessions) {
    std::vector<SessionSender> out;
    for (const auto& [id, s] : sessions) {
      if (keep(s)) out.push_back(s.sender);
    }
    return out;
  });
}

}  // namespace

bool should_sync_clip(const ClipPause& pause, Engine& engine, bool is_image, std::uint64_t size) {
  // A pause overrides both settings; the two flags are read together under one config lock.
  if (pause.is_paused()) return false;
  auto [text, images] = engine.config.with([](Config& c) {
    return std::make_pair(c.settings.sync_text, c.settings.sync_images);
  });
  // Size is checked here only for images; text length is limited by send_clip_to_peers and again
  // by the receiver.
  if (is_image) return images && size <= MAX_CLIP_IMAGE;
  return text;
}

void send_clip_to_peers(Engine& engine, ClipContent clip) {
  if (!clip.is_image() && clip.text.size() > MAX_CLIP_TEXT) return;
  auto senders = recipients(engine, [](const Session& s) { return !s.app; });
  for (auto& sender : senders) {
    rt::spawn(engine.executor(), send_clip_frames(std::move(sender), clip), "clip broadcast");
  }
}

void send_snippet_to_peers(Engine& engine, const Snippet& snippet) {
  auto senders = recipients(engine, [](const Session& s) { return s.platform == "windows" && !s.app; });
  for (auto& sender : senders) spawn_broadcast(std::move(sender), snippet);
}

void spawn_broadcast(SessionSender sender, Snippet snippet) {
  // The snippet task runs on the sender's own executor, whereas clip tasks run on the engine's
  // executor.
  auto ex = sender.get_executor();
  rt::spawn(ex, send_snippet_frame(std::move(sender), std::move(snippet)), "snippet broadcast");
}

net::awaitable<void> send_snippet_frame(SessionSender sender, Snippet snippet) {
  json::Value header{{"t", "snippet.sync"}, {"snippet", snippet_to_value(snippet)}};
  // The boolean result of send_header is discarded, so a snippet dropped by a closed session is
  // not reported.
  co_await send_header(sender, std::move(header));  // a closed session drops it
}

}  // namespace zelto
