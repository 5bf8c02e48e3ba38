#pragma once
// Other programs' windows and typing into them, for the quick panel: which
// window is in front, what it is, bringing it back and sending it Ctrl+V; the
// stream of foreground changes; and the Super+V key grab of the Win+V
// takeover. platform/linux/ implements these on X11 (each object with its own
// server connection, so worker threads never share the UI thread's), and
// platform/fake/ in memory.
//
// A window that vanished between two calls is simply "not a window": every
// call answers with its empty value, never with an error that ends the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelto::platform {

// A top-level (or child) window of any program; 0 is none.
using NativeWindow = std::uint64_t;

// The keys that paste: Ctrl+V in most programs, Ctrl+Shift+V in most
// terminal emulators, Shift+Insert (which pastes PRIMARY) in xterm and rxvt.
enum class PasteKeys { ctrl_v, ctrl_shift_v, shift_insert };
// "Ctrl+V", "Ctrl+Shift+V" or "Shift+Insert".
inline const char* paste_keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrl_shift_v: return "Ctrl+Shift+V";
    case PasteKeys::shift_insert: return "Shift+Insert";
    case PasteKeys::ctrl_v: break;
  }
  return "Ctrl+V";
}

class ForegroundWindows {
 public:
  virtual ~ForegroundWindows() = default;
  // The window in front: the window manager's active window when it names
  // one, else the top-level that holds the keyboard focus; 0 when none.
  virtual NativeWindow active_window() = 0;
  // The window inside `target` (or the target itself) that holds the keyboard
  // focus; 0 when the focus is elsewhere.
  virtual NativeWindow focused_child(NativeWindow target) = 0;
  // Still a window, and shown (mapped, or iconified by the window manager).
  virtual bool is_visible_window(NativeWindow window) = 0;
  // The owning process; 0 when unknown.
  virtual std::uint32_t process_id(NativeWindow window) = 0;
  // The title; nullopt when it is not a window (any more).
  virtual std::optional<std::string> title(NativeWindow window) = 0;
  // The class name (the WM_CLASS class); nullopt when not a window or unset.
  virtual std::optional<std::string> class_name(NativeWindow window) = 0;
  // The window's types in upper case without their prefix ("NORMAL", "DOCK").
  virtual std::vector<std::string> window_types(NativeWindow window) = 0;
  // Asks for the window to come in front, de-iconified; false when the request
  // could not be made (for instance: not a window).
  virtual bool activate(NativeWindow window) = 0;
  // Gives the keyboard focus to that window; false when refused.
  virtual bool focus(NativeWindow window) = 0;

  // Typing into whatever holds the focus. Each returns how many key events
  // the server took (0 when none).
  // Releases Super, Alt, Shift and Control, left and right (8 events).
  virtual unsigned release_modifiers() = 0;
  // The paste keys: each down, modifiers first (down = true), or each up in
  // the reverse order (2 or 3 events).
  virtual unsigned paste_keys(bool down, PasteKeys keys) = 0;
};

// Reports each change of the window in front, on a thread of its own.
class ForegroundWatch {
 public:
  virtual ~ForegroundWatch() = default;
  // Blocks for the rest of the run, calling `changed` with each new window in
  // front (0 when none). Returns only when the watch cannot work (the error).
  virtual std::string run(const std::function<void(NativeWindow)>& changed) = 0;
  // Makes run() return. Any thread.
  virtual void stop() = 0;
};

// The Super+V combination taken from the desktop, for the Win+V takeover.
class SuperVGrab {
 public:
  virtual ~SuperVGrab() = default;
  struct Event {
    enum class Kind { v_down, v_up, win_up, other } kind = Kind::other;
    bool win = false;  // a Super key is down
  };
  // Takes the combination; an error text when the desktop or another program
  // holds it.
  virtual std::optional<std::string> grab() = 0;
  // Lets the combination pass again.
  virtual void ungrab() = 0;
  // Waits for the next key event of the grab, without a timer. With
  // `watch_win`, a release of the last Super key (which a grab cannot see) is
  // reported as win_up, looked for every `poll` period. nullopt when woken.
  virtual std::optional<Event> next(bool watch_win, std::chrono::milliseconds poll) = 0;
  // Makes a waiting (or the next) next() return nullopt. Any thread.
  virtual void wake() = 0;
};

}  // namespace zelto::platform
