#pragma once
// The clip state of the run: the clipboard history in memory and on disk, the
// handle of the clipboard listener, the hash of the last value seen and the
// sync pause. One per run, shared by the engine start-up, the clip flow, the
// history commands and the quick panel.
//
// Each of `history`, `clipboard` and `last_hash` has its own lock, taken one at
// a time and never nested; files are saved and on_change is called after the
// history lock is released.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clip/history.hpp"
#include "core/clip/pause.hpp"
#include "core/engine/engine.hpp"
#include "core/ports/clipboard.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/guarded.hpp"

namespace zelto::clip {

class ClipSync final : public ClipPause {
 public:
  // Loads the history from `history_dir` (load_history). on_change is called
  // after every saved change of the history; it may be empty. `pause` is the
  // run's pause deadline, shared with the shell's pause commands; a new one
  // (on the steady clock of `clocks`) when empty.
  ClipSync(std::shared_ptr<Engine> engine, std::filesystem::path history_dir, std::function<void()> on_change,
           rt::Clocks clocks = {}, std::shared_ptr<PauseState> pause = nullptr);

  const std::filesystem::path history_dir;
  const std::filesystem::path history_file;
  const std::shared_ptr<Engine> engine;
  const std::function<void()> on_change;
  const rt::Clocks clocks;

  rt::Guarded<std::deque<HistoryItem>> history;  // front = newest
  rt::Guarded<std::optional<ports::ClipboardHandle>> clipboard;
  rt::Guarded<std::string> last_hash;            // empty at start
  const std::shared_ptr<PauseState> pause;       // the deadline set by the pause commands

  bool is_paused() const override { return pause->is_paused(); }
  // Unix milliseconds of the wall clock, 0 before 1970.
  std::uint64_t now_ms() const { return clocks.wall->unix_millis_or_zero(); }
  // Calls on_change when there is one.
  void announce() const;
};

// Adds one item for the content, from "pc" or "phone": old items past the
// retention and older copies of the same content go, the new item gets an id
// above every id present, the list is cut to MAX_HISTORY_ITEMS, the file is
// saved and on_change called. Blank text, text over MAX_CLIP_TEXT_CHARS, an
// image that does not decode within the limits, or an image file that cannot
// be written: nothing is recorded (false).
bool record_history(ClipSync& clip, const ClipContent& content, const std::string& from);

// A copy of all items, newest first.
std::vector<HistoryItem> history_snapshot(ClipSync& clip);

// Writes history.json (mode 0600, through its sibling temporary file).
// Failures are silent: the history lives on in memory.
void save_history(ClipSync& clip);

// Deletes every image file, empties the list, saves and calls on_change.
// last_hash is kept.
void clear_history(ClipSync& clip);

// "data:image/png;base64," and a PNG thumbnail fitting THUMB_MAX_SIDE, or
// nothing when the image does not decode within the limits.
std::optional<std::string> thumbnail_data_url(std::span<const std::uint8_t> png);

}  // namespace zelto::clip
