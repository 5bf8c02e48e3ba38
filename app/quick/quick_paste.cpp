/*
 * Carries a chosen text into the window the user had in front before the quick panel. A foreground
 * watch records the last outside window, and showing the panel remembers it together with its
 * focused child. A paste thread later brings that window back to the front, checks that it is
 * really there, and sends the paste keys that suit its program. QuickPaste holds the shared state:
 * the window system interface, optional sleep and log hooks, the timings, the remembered target,
 * and a count of detached threads that wait_quick_threads waits on. Pastes are serialized by
 * paste_lock.
 */
#include "app/quick/quick_paste.hpp"

#include <algorithm>
#include <thread>

#include "core/program/panic_log.hpp"
#include "core/program/process.hpp"
#include "core/util/text.hpp"

namespace zelto::app {

namespace {

using platform::NativeWindow;

// At most `max` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Only lead bytes are counted; continuation bytes (10xxxxxx) are skipped, so the cut falls
    // just before the lead byte of character max+1. For example, max 2 on "héllo" returns "hé".
    if (count++ == max) return s.substr(0, i);
  }
  return s;
}

std::string quoted_or_none(const std::optional<std::string>& text, std::size_t max) {
  return text ? text::debug_quoted(first_chars(*text, max)) : std::string("None");
}

// Still a window (it may be unmapped).
bool still_a_window(QuickPaste& q, NativeWindow w) { return w != 0 && q.windows->title(w).has_value(); }

// WM_CLASS classes, in lower case, of terminal emulators that paste the
// clipboard with Ctrl+Shift+V, and of those that paste PRIMARY with
// Shift+Insert and have no default key for the clipboard.
constexpr std::string_view CTRL_SHIFT_V_TERMINALS[] = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx", "org.gnome.ptyxis", "ptyxis",
    "konsole", "yakuake", "xfce4-terminal", "tilix", "terminix", "terminator", "alacritty", "kitty",
    "org.wezfurlong.wezterm", "wezterm", "st", "st-256color", "mate-terminal", "lxterminal", "qterminal",
    "foot", "footclient", "terminology", "sakura", "guake", "tilda", "roxterm", "termite", "io.elementary.terminal",
    "deepin-terminal", "cool-retro-term", "com.mitchellh.ghostty", "ghostty", "contour", "x-terminal-emulator",
};
constexpr std::string_view SHIFT_INSERT_TERMINALS[] = {
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "aterm", "eterm", "kterm",
};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

// A set sleep hook replaces the real sleep, so every wait in this code goes through it.
void QuickPaste::pause(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

void QuickPaste::app_log(std::string_view line) const {
  if (log)
    log(line);
  else
    program::app_log(line);
}

// The stderr hook, when set, replaces the process stream, and the line always goes to the app log
// too.
void QuickPaste::both_logs(std::string_view line) const {
  if (stderr_line)
    stderr_line(line);
  else
    program::stderr_line(line);
  app_log(line);
}

std::string window_title_for_log(QuickPaste& q, NativeWindow window) {
  if (window == 0 || !q.windows) return "None";
  return quoted_or_none(q.windows->title(window), 255);
}

// Skips invisible windows, windows with no process id or with this process's id, and docks,
// desktops, notifications, menus and tooltips. The panel itself and such shell windows therefore
// never become last_foreground.
void track_foreground_window(QuickPaste& q, NativeWindow window) {
  if (!q.windows || window == 0 || !q.windows->is_visible_window(window)) return;
  const std::uint32_t pid = q.windows->process_id(window);
  if (pid == 0 || pid == q.own_pid) return;
  static const char* const skipped[] = {"DOCK", "DESKTOP", "NOTIFICATION", "POPUP_MENU", "DROPDOWN_MENU", "TOOLTIP"};
  for (const std::string& type : q.windows->window_types(window))
    if (std::find(std::begin(skipped), std::end(skipped), type) != std::end(skipped)) return;
  q.last_foreground = window;
}

void remember_paste_target(QuickPaste& q) {
  if (!q.windows) return;
  NativeWindow target = 0;
  const NativeWindow last = q.last_foreground;
  // The tracked window wins while it is still visible and not this process's own. Otherwise the
  // window active now is taken.
  if (last != 0 && q.windows->is_visible_window(last) && q.windows->process_id(last) != q.own_pid)
    target = last;
  else
    target = q.windows->active_window();
  // When no window is found, the previous target and focus are left as they were.
  if (target == 0) return;
  const NativeWindow focus = q.windows->focused_child(target);
  q.paste_target = target;
  q.paste_focus = focus;
  q.app_log("[quick] remembered target=" + window_title_for_log(q, target) +
            ", focus=" + window_title_for_log(q, focus));
}

bool restore_foreground(QuickPaste& q, NativeWindow target) {
  if (!q.windows || target == 0) return false;
  // Activation is requested once only, then checked foreground_checks times, a poll apart. With
  // zero checks the result is false.
  if (q.windows->active_window() != target) q.windows->activate(target);
  bool in_front = false;
  for (unsigned i = 0; i < q.timings.foreground_checks; ++i) {
    in_front = q.windows->active_window() == target;
    if (in_front) break;
    q.pause(q.timings.poll);
  }
  return in_front;
}

void wait_quick_panel_hidden(QuickPaste& q) {
  for (unsigned i = 0; i < q.timings.hidden_checks; ++i) {
    // Returns on the first check that sees the panel hidden. After hidden_checks polls it gives up
    // silently, and the caller goes on anyway.
    if (!q.panel_visible) return;
    q.pause(q.timings.poll);
  }
}

platform::PasteKeys paste_keys_for_class(const std::optional<std::string>& class_name) {
  if (!class_name) return platform::PasteKeys::ctrl_v;
  const std::string name = text::ascii_lower(*class_name);
  // Matching uses the whole lower-cased class name, and the Shift+Insert list is checked first.
  // With no class at all, Ctrl+V is used.
  if (listed(SHIFT_INSERT_TERMINALS, name)) return platform::PasteKeys::shift_insert;
  if (listed(CTRL_SHIFT_V_TERMINALS, name)) return platform::PasteKeys::ctrl_shift_v;
  return platform::PasteKeys::ctrl_v;
}

void paste_into_target(QuickPaste& q, const std::string& text) {
  const NativeWindow target = q.paste_target;
  if (!q.windows || target == 0) return;
  // If the target is already in front, only in_front_wait passes. Otherwise the target is
  // activated, refocus_wait passes, keyboard focus is moved to a child, and refocus_wait passes
  // once more.
  std::chrono::milliseconds wait = q.timings.in_front_wait;
  if (q.windows->active_window() != target) {
    if (!restore_foreground(q, target)) {
      q.both_logs("[quick] previous window did not regain focus");
      return;
    }
    q.pause(q.timings.refocus_wait);
    NativeWindow focus = q.windows->focused_child(target);
    // The remembered child is used only when the target reports none and that child still exists
    // as a window.
    if (focus == 0 && still_a_window(q, q.paste_focus)) focus = q.paste_focus;
    if (focus != 0) q.windows->focus(focus);
    wait = q.timings.refocus_wait;
  }
  q.pause(wait);

  // What is in front now decides: keystrokes go to the remembered window only.
  const NativeWindow foreground = q.windows->active_window();
  const NativeWindow focus = q.windows->focused_child(target);
  const std::string line = "[quick] paste target=" + window_title_for_log(q, target) +
                           ", foreground=" + window_title_for_log(q, foreground) +
                           ", focus=" + window_title_for_log(q, focus);
  if (q.stderr_line)
    q.stderr_line(line);
  else
    program::stderr_line(line);
  // The class is asked only when a focused child exists; otherwise the log shows None.
  const std::optional<std::string> focus_class = focus ? q.windows->class_name(focus) : std::nullopt;
  q.app_log(line + " class=" + (focus ? quoted_or_none(focus_class, 127) : std::string("None")));
  // A destroyed window can stay named in front for a while: its id is no
  // place to type into, whatever has the keyboard now.
  if (foreground != target || !q.windows->is_visible_window(target)) {
    q.both_logs("[quick] previous window did not regain focus");
    return;
  }

  // The class names the program; the focused window may be a child without one.
  const std::optional<std::string> target_class =
      focus_class && !focus_class->empty() ? focus_class : q.windows->class_name(target);
  const platform::PasteKeys keys = paste_keys_for_class(target_class);
  if (keys != platform::PasteKeys::ctrl_v) {
    q.app_log(std::string("[quick] terminal class=") + quoted_or_none(target_class, 127) + ": pasting with " +
              platform::paste_keys_name(keys));
  }
  // Shift+Insert pastes PRIMARY, so the text is set there as well. The clipboard was already
  // filled by the caller's copy or recopy.
  if (keys == platform::PasteKeys::shift_insert && q.set_primary) q.set_primary(text);

  // Held modifiers are released first so they do not combine with the paste keys. key_gap
  // separates the release, the press and the key-up.
  const unsigned released = q.windows->release_modifiers();
  q.pause(q.timings.key_gap);
  const unsigned down = q.windows->paste_keys(true, keys);
  q.pause(q.timings.key_gap);
  const unsigned up = q.windows->paste_keys(false, keys);
  q.app_log("[quick] modifier release events=" + std::to_string(released) + ", paste down=" + std::to_string(down) +
            ", paste up=" + std::to_string(up));
  q.both_logs("[quick] paste events sent down=" + std::to_string(down) + ", up=" + std::to_string(up));
}

void quick_paste_history(QuickPaste& q, const std::string& text, const std::function<bool()>& recopy) {
  // Holding paste_lock for the whole run keeps two pastes from interleaving their focus changes
  // and keystrokes.
  std::lock_guard lock(q.paste_lock);
  // A failed recopy stops the run before any focus change or keystroke.
  if (!recopy()) {
    q.both_logs("[quick] clipboard action failed; target was not pasted");
    return;
  }
  wait_quick_panel_hidden(q);
  q.pause(q.timings.settle);
  paste_into_target(q, text);
}

void quick_paste_snippet(QuickPaste& q, const std::string& text, const std::function<void()>& copy) {
  std::lock_guard lock(q.paste_lock);
  // The snippet copy reports no result, so the paste always goes ahead.
  copy();
  wait_quick_panel_hidden(q);
  q.pause(q.timings.settle);
  paste_into_target(q, text);
}

void hide_and_refocus(QuickPaste& q) {
  wait_quick_panel_hidden(q);
  const NativeWindow target = q.paste_target;
  // Only the focus is given back; no keys are sent.
  if (target != 0) restore_foreground(q, target);
}

void start_quick_thread(const std::shared_ptr<QuickPaste>& q, const char* name, std::function<void()> body) {
  // The count is lowered and waiters are notified under threads_mutex, so wait_quick_threads
  // cannot miss the last exit.
  auto count_down = [](QuickPaste& quick) {
    std::lock_guard lock(quick.threads_mutex);
    --quick.threads;
    quick.threads_done.notify_all();
  };
  {
    std::lock_guard lock(q->threads_mutex);
    // The thread is counted before it starts, so a wait that begins right afterwards already sees
    // it.
    ++q->threads;
  }
  try {
    std::thread([q, name, body = std::move(body), count_down] {
      program::run_thread_body(name, body);
      count_down(*q);
    }).detach();
  } catch (...) {
    count_down(*q);
    throw;
  }
}

bool wait_quick_threads(QuickPaste& q, std::chrono::milliseconds limit) {
  std::unique_lock lock(q.threads_mutex);
  // Returns true once every counted thread has ended, or false if the limit passes first; a zero
  // limit only checks the count.
  return q.threads_done.wait_for(lock, limit, [&] { return q.threads == 0; });
}

}  // namespace zelto::app
