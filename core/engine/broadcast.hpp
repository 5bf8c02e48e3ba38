#pragma once
// The outgoing side of clipboard and snippet sync: whether a clip may travel,
// and which live sessions get a clip or a snippet. Every recipient gets its own
// task, so a session with a full queue delays only its own copy.
#include <cstdint>

#include "core/engine/engine.hpp"
#include "core/protocol/clip_content.hpp"
#include "core/snippets/snippet.hpp"

namespace zelto {

// The pause state of clipboard sync; the clipboard side implements it.
class ClipPause {
 public:
  virtual ~ClipPause() = default;
  // True while a pause deadline lies in the future.
  virtual bool is_paused() const = 0;
};

// The sync gate for a clip in either direction: never while paused; text when
// `sync_text` is on; images when `sync_images` is on and the image is at most
// 20,971,520 bytes.
bool should_sync_clip(const ClipPause& pause, Engine& engine, bool is_image, std::uint64_t size);

// Sends the clip to every live session except those of the file-browsing
// companion app, one task and one fresh id per session. Returns at once. A text
// longer than 1,048,576 bytes is not sent: receivers end the session on larger
// frames, so one large copy would disconnect every device.
void send_clip_to_peers(Engine& engine, ClipContent clip);

// Sends the snippet to every live session of another PC ("windows") that is
// not the companion app. Phones never get snippets.
void send_snippet_to_peers(Engine& engine, const Snippet& snippet);

// Starts one send_snippet_frame task on the session's executor.
void spawn_broadcast(SessionSender sender, Snippet snippet);

// Queues one "snippet.sync" {snippet, t}; a closed session drops it.
net::awaitable<void> send_snippet_frame(SessionSender sender, Snippet snippet);

}  // namespace zelto
