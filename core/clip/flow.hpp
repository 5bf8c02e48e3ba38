#pragma once
// How a clipboard value moves between the PC clipboard, the history and the
// other devices without echoing back to where it came from.
//
// Four roads: a copy made on this PC (the listener), a clip received from a
// paired device (the engine's Clip event), a phone's text that came another
// way (pushed by the cloud relay, an SMS code), and a value the program itself
// puts on the clipboard (a recopied history item, a snippet). Every path that writes the clipboard first
// sets last_hash, so the listener's report of it is taken for an echo.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clip/clip_sync.hpp"
#include "core/engine/event.hpp"
#include "core/rt/event_queue.hpp"
#include "core/rt/net.hpp"

namespace zelto::clip {

// Largest image that travels, either way (the sync gate enforces it).
inline constexpr std::uint64_t MAX_SYNC_IMAGE_BYTES = 20'971'520;
// Received images above this many pixels are fitted for the clipboard when
// `fit_clipboard_history` is on.
inline constexpr std::uint64_t FIT_IMAGE_PIXELS = 2'000'000;

// The `send_to_phone` setting: this PC's own copies leave it only when on.
bool send_to_phone_enabled(Engine& engine);

// Sets last_hash to the value's hash and, when a listener runs, writes it to
// the clipboard. Nothing is recorded or sent. The write's sequence number, 0
// when there is no listener.
std::uint64_t write_clipboard_value(ClipSync& clip, const ClipContent& content);

// A copy made on this PC: ignored when its hash is last_hash; otherwise
// recorded as "pc" (also while paused) and sent to the peers when the sync
// gate and send_to_phone allow it.
void on_local_clipboard_change(ClipSync& clip, ClipContent content);

// The program's own text (a snippet, a page's recopy): written
// to the clipboard, recorded as "pc", sent when the gate allows it.
void copy_text(ClipSync& clip, std::string text);

// Puts a history item back on the clipboard: written, sent when the gate
// allows it, moved to the front with a new `at` (same id, not recorded again).
// False when there is no such item or its image file cannot be read.
bool recopy_history_item(ClipSync& clip, std::uint64_t id);

// A text from a phone that is no clip message: pushed by the cloud relay, or
// an SMS code. Ignored when its hash is last_hash; otherwise written and
// recorded as "phone", never sent, whatever the pause.
void apply_remote_clip_text(ClipSync& clip, std::string text);

// A clip received from a paired device: dropped when the sync gate refuses it
// (send_to_phone is not consulted); otherwise taken as the last value seen,
// recorded as "phone" exactly as received, and written to the clipboard,
// fitted to FIT_IMAGE_PIXELS when it is a larger image and
// `fit_clipboard_history` is on. Never sent on to other devices.
void apply_received_clip(ClipSync& clip, ClipContent content);

// The listener's change callback: each copy goes to one serial worker on
// `pool`, so copies are handled in order and the listener never waits for a
// thumbnail. Holds the clip state weakly: copies reported after it is gone
// are dropped.
ports::ClipChange clipboard_change_callback(std::weak_ptr<ClipSync> clip, rt::Executor pool);

// The handler of every engine event other than Clip.
using EngineEventHandler = std::function<void(const Event& event)>;

// The one reader of the engine's events, until the queue closes. Clip and
// SnippetSync events go to lanes of their sending device on the blocking
// pool (Clip applied, SnippetSync handed to `on_engine_event`): one at a time
// per device and in its order, side by side across devices, with the waiting
// ones bounded by the engine's Limits (the oldest of a kind dropped and
// counted in a log line). So a device that floods images or snippets delays
// only itself. Every other event goes to `on_engine_event` on the pool, each
// finished before the next is taken. Ends once the queue has closed and the
// lanes are done.
net::awaitable<void> sync_event_loop(rt::EventQueue<Event> events, std::shared_ptr<ClipSync> clip,
                                     EngineEventHandler on_engine_event);

}  // namespace zelto::clip
