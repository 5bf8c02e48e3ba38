#pragma once
// Other programs' windows in memory: a test lays out windows, says which is in
// front (also what the next reads of the front window give), and reads back
// every activation, focus and key event the program sent.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foreground.hpp"

namespace zelto::platform::fake {

struct FakeNativeWindow {
  std::string title;
  std::string class_name;
  std::uint32_t pid = 0;
  bool visible = true;
  std::vector<std::string> types{"NORMAL"};
  NativeWindow focus = 0;  // its focused child; 0: the window itself when in front
};

class FakeForegroundWindows final : public ForegroundWindows {
 public:
  NativeWindow active_window() override;
  NativeWindow focused_child(NativeWindow target) override;
  bool is_visible_window(NativeWindow window) override;
  std::uint32_t process_id(NativeWindow window) override;
  std::optional<std::string> title(NativeWindow window) override;
  std::optional<std::string> class_name(NativeWindow window) override;
  std::vector<std::string> window_types(NativeWindow window) override;
  bool activate(NativeWindow window) override;
  bool focus(NativeWindow window) override;
  unsigned release_modifiers() override;
  unsigned paste_keys(bool down, PasteKeys keys) override;

  // Scripting.
  void add(NativeWindow id, FakeNativeWindow window);
  void remove(NativeWindow id);
  void set_active(NativeWindow id);
  // The next reads of the front window give these, one each, before `active`.
  void script_active(std::vector<NativeWindow> reads);
  // activate(): how many later reads of the front window still give the old
  // one before the activated window is in front; -1: it never comes.
  int activation_delay_reads = 0;
  bool keys_fail = false;

  // Reading back, in order: "activate <id>", "focus <id>", "release",
  // "paste down", "paste up" (key events as "<what> -> <id in front>"; a
  // paste by other keys than Ctrl+V names them: "paste down Shift+Insert").
  std::vector<std::string> calls() const;
  // Only the key events, each with the window that was in front.
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex mutex_;
  std::map<NativeWindow, FakeNativeWindow> windows_;
  NativeWindow active_ = 0;
  std::deque<NativeWindow> scripted_;
  NativeWindow pending_ = 0;
  int pending_reads_ = 0;
  std::vector<std::string> calls_;
};

class FakeSuperVGrab final : public SuperVGrab {
 public:
  std::optional<std::string> grab() override;
  void ungrab() override;
  std::optional<Event> next(bool watch_win, std::chrono::milliseconds poll) override;
  void wake() override;

  // Scripting: the grab is refused with this text while set.
  std::optional<std::string> refuse;
  // Queues a key event for next().
  void push(Event event);
  // Reading back.
  bool grabbed() const;
  int grabs() const;
  // The watch_win flag of each next() call that returned an event.
  std::vector<bool> watched() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool woken_ = false;
  bool grabbed_ = false;
  int grabs_ = 0;
  std::vector<bool> watched_;
};

}  // namespace zelto::platform::fake
