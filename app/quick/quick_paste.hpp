#pragma once
// The quick panel's memory of the window the user was typing in, and the
// paste into it: the chosen value goes on the clipboard, the panel hides, that
// window comes back to the front and receives the keys that paste there
// (Ctrl+V; in a terminal emulator its own keys). Keystrokes go to the
// remembered window only: when another window is in front at the moment of
// typing, nothing is typed and the value just stays on the clipboard.
//
// The foreground tracker keeps the last window of another program that came
// to the front, so that the target is never the panel, the management window
// or a panel of the desktop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/program/app_log.hpp"
#include "platform/foreground.hpp"

namespace zelto::app {

// Durations of the paste sequence, with the program's values; tests shorten
// them or record them.
struct QuickTimings {
  std::chrono::milliseconds poll{15};           // between two checks below
  unsigned hidden_checks = 40;                  // for the panel to disappear
  unsigned foreground_checks = 20;              // for the target to come back
  std::chrono::milliseconds settle{250};        // after the panel is hidden
  std::chrono::milliseconds in_front_wait{40};  // the target never left the front
  std::chrono::milliseconds refocus_wait{80};   // after the target came back, and after its focus
  std::chrono::milliseconds key_gap{50};        // between the key steps
};

struct QuickPaste {
  // Null without a display: nothing is remembered, restored or typed.
  std::shared_ptr<platform::ForegroundWindows> windows;
  QuickTimings timings;
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
  std::uint32_t own_pid = 0;                             // this process
  program::LogFn log;                                      // the app log (app_log when empty)
  std::function<void(std::string_view)> stderr_line;     // standard error (program::stderr_line when empty)
  // Puts a text on the PRIMARY selection, returning once it is there (or
  // could not be); empty: nothing is put there.
  std::function<void(const std::string&)> set_primary;

  // Whether the panel window is shown, mirrored by the UI thread.
  std::atomic<bool> panel_visible{false};
  std::atomic<platform::NativeWindow> paste_target{0};
  std::atomic<platform::NativeWindow> paste_focus{0};
  std::atomic<platform::NativeWindow> last_foreground{0};
  // Held by every paste from start to end: pastes never interleave.
  std::mutex paste_lock;
  // Paste and refocus threads still running; the program waits for them
  // before it ends, so that no Control key is left down in the target.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  unsigned threads = 0;

  void pause(std::chrono::milliseconds d) const;
  void app_log(std::string_view line) const;
  void both_logs(std::string_view line) const;  // standard error and the app log
};

// A window's title for a log line: quoted with escapes, or None.
std::string window_title_for_log(QuickPaste& q, platform::NativeWindow window);

// The tracker's filter for a new window in front: visible, of another (known)
// process, not a dock, desktop, notification, menu or tooltip. Kept in
// last_foreground.
void track_foreground_window(QuickPaste& q, platform::NativeWindow window);

// Remembers the window to paste into: the tracker's last window when it is
// still a visible window of another process, else the window in front; none:
// the old target stays. Logs "[quick] remembered target=…, focus=…".
void remember_paste_target(QuickPaste& q);

// Asks for the target to come to the front and checks up to foreground_checks
// times, poll apart, whether it did.
bool restore_foreground(QuickPaste& q, platform::NativeWindow target);

// Returns once the panel is hidden, or after hidden_checks checks.
void wait_quick_panel_hidden(QuickPaste& q);

// The keys that paste into a window of this WM_CLASS class: Ctrl+Shift+V in
// terminal emulators, Shift+Insert in those that paste PRIMARY with it (xterm,
// rxvt), Ctrl+V in every other program and when the class is unknown.
platform::PasteKeys paste_keys_for_class(const std::optional<std::string>& class_name);

// Brings the remembered target back when needed and types the keys that paste
// there; `text` is the clipboard's text (empty for an image), put on PRIMARY
// too where the keys paste PRIMARY.
void paste_into_target(QuickPaste& q, const std::string& text);

// Thread bodies; `text` as above.
// `recopy` puts the history item back on the clipboard; false: it is gone.
void quick_paste_history(QuickPaste& q, const std::string& text, const std::function<bool()>& recopy);
// `copy` puts the rendered snippet on the clipboard.
void quick_paste_snippet(QuickPaste& q, const std::string& text, const std::function<void()>& copy);
void hide_and_refocus(QuickPaste& q);

// Runs `body` on a detached thread counted in q.threads.
void start_quick_thread(const std::shared_ptr<QuickPaste>& q, const char* name, std::function<void()> body);
// Waits up to `limit` for the counted threads to end; true when none is left.
bool wait_quick_threads(QuickPaste& q, std::chrono::milliseconds limit);

}  // namespace zelto::app
