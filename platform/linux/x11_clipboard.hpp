#pragma once
// The clipboard listener on X11 (core/ports/clipboard.hpp is what it serves):
// an X11 client with its own connection and an unmapped window, watching the
// CLIPBOARD selection; under Wayland it works through XWayland.
//
// Reading a change: after a burst of owner changes has been quiet for the
// debounce time, the listener asks the owner for TARGETS. The owner must
// answer each step of the read and the whole read in time; TARGETS by INCR
// must still be a list of atoms. A read given up halfway leaves its owner
// behind for good: the next read asks from a new window, so nothing that
// owner still writes can reach it.
//
// Writing: the listener owns CLIPBOARD after a write and serves large data to
// requestors by INCR.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/ports/clipboard.hpp"

namespace zelto::platform {

// Data over this size is served to requestors in INCR steps of this size.
inline constexpr std::size_t INCR_CHUNK_BYTES = 256 * 1024;

struct ClipboardTimings {
  // Quiet time after the last owner change of a burst before the read.
  std::chrono::milliseconds debounce{80};
  // An owner must answer each step of a read (a conversion, an INCR chunk)
  // within this; otherwise only that change is dropped.
  std::chrono::milliseconds owner_step{std::chrono::seconds(1)};
  // And the whole read (the targets, the data, every INCR chunk) within this:
  // an owner that trickles its data in time for each step is left all the
  // same, so copies made meanwhile are read.
  std::chrono::milliseconds whole_read{std::chrono::seconds(5)};
  // A requestor that takes no step of an INCR transfer for this long is dropped.
  std::chrono::milliseconds requestor_silence{std::chrono::seconds(5)};
};

struct ClipboardOptions {
  std::string display;  // the X display to open; empty: $DISPLAY
  ClipboardTimings timings;
};

// Starts the thread "clipboard" and waits until its window exists. Throws
// ports::ClipboardUnavailable or ports::ClipboardStartFailed.
ports::ClipboardHandle clipboard_thread(ports::ClipChange on_change, ClipboardOptions options = {});

// The X11 listener when DISPLAY is set and not empty; empty otherwise (the
// program then runs without clipboard sync).
ports::ClipboardStarter clipboard_starter_from_env();

}  // namespace zelto::platform
