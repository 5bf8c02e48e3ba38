/*
 * Simulates other programs' windows. FakeForegroundWindows keeps a window map, the front window
 * and a call log under one mutex. active_window() answers first from scripted reads, then from a
 * pending activation that is held back for a number of reads, and otherwise from active_.
 * activate() sets up that pending state according to activation_delay_reads. The key methods log
 * each event with the front window and return the event counts a server would take. FakeSuperVGrab
 * queues events for next(), which blocks on cv_ until an event arrives or wake() is called.
 */
#include "platform/fake/fake_foreground.hpp"

namespace zelto::platform::fake {

NativeWindow FakeForegroundWindows::active_window() {
  std::lock_guard lock(mutex_);
  // Scripted reads go first and do not count down a pending activation. With delay 2, front 1 and
  // activate(5), reads give 1, 1 and then 5.
  if (!scripted_.empty()) {
    NativeWindow w = scripted_.front();
    scripted_.pop_front();
    return w;
  }
  if (pending_) {
    if (pending_reads_ > 0) {
      --pending_reads_;
      return active_;
    }
    active_ = pending_;
    pending_ = 0;
  }
  return active_;
}

NativeWindow FakeForegroundWindows::focused_child(NativeWindow target) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(target);
  if (it == windows_.end()) return 0;
  // An explicit focus child is returned even when the window is not in front. Otherwise the window
  // itself is returned, but only while it is active_.
  if (it->second.focus) return it->second.focus;
  return active_ == target ? target : 0;
}

bool FakeForegroundWindows::is_visible_window(NativeWindow window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.visible;
}

std::uint32_t FakeForegroundWindows::process_id(NativeWindow window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.pid;
}

std::optional<std::string> FakeForegroundWindows::title(NativeWindow window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second.title;
}

std::optional<std::string> FakeForegroundWindows::class_name(NativeWindow window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second.class_name;
}

std::vector<std::string> FakeForegroundWindows::window_types(NativeWindow window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return {};
  return it->second.types;
}

bool FakeForegroundWindows::activate(NativeWindow window) {
  std::lock_guard lock(mutex_);
  // Every call is logged, including one for an unknown window that returns false.
  calls_.push_back("activate " + std::to_string(window));
  if (!windows_.count(window)) return false;
  // With -1 the call reports success but the front window never changes.
  if (activation_delay_reads < 0) return true;
  if (activation_delay_reads == 0) {
    active_ = window;
    pending_ = 0;
  } else {
    pending_ = window;
    pending_reads_ = activation_delay_reads;
  }
  return true;
}

bool FakeForegroundWindows::focus(NativeWindow window) {
  std::lock_guard lock(mutex_);
  calls_.push_back("focus " + std::to_string(window));
  return windows_.count(window) > 0;
}

unsigned FakeForegroundWindows::release_modifiers() {
  std::lock_guard lock(mutex_);
  calls_.push_back("release -> " + std::to_string(active_));
  // 8 matches the eight modifier releases; keys_fail makes it 0.
  return keys_fail ? 0 : 8;
}

unsigned FakeForegroundWindows::paste_keys(bool down, PasteKeys keys) {
  std::lock_guard lock(mutex_);
  const std::string named = keys == PasteKeys::ctrl_v ? "" : std::string(" ") + paste_keys_name(keys);
  calls_.push_back(std::string(down ? "paste down" : "paste up") + named + " -> " + std::to_string(active_));
  if (keys_fail) return 0;
  // Ctrl+Shift+V is three keys; Ctrl+V and Shift+Insert are two each. Only Ctrl+V is left unnamed
  // in the log.
  return keys == PasteKeys::ctrl_shift_v ? 3 : 2;
}

void FakeForegroundWindows::add(NativeWindow id, FakeNativeWindow window) {
  std::lock_guard lock(mutex_);
  windows_[id] = std::move(window);
}

void FakeForegroundWindows::remove(NativeWindow id) {
  std::lock_guard lock(mutex_);
  windows_.erase(id);
  // A pending activation of the removed window stays, so a later read can still bring it in front.
  if (active_ == id) active_ = 0;
}

void FakeForegroundWindows::set_active(NativeWindow id) {
  std::lock_guard lock(mutex_);
  active_ = id;
  // This cancels any pending activation.
  pending_ = 0;
}

void FakeForegroundWindows::script_active(std::vector<NativeWindow> reads) {
  std::lock_guard lock(mutex_);
  // This replaces any reads still scripted.
  scripted_.assign(reads.begin(), reads.end());
}

std::vector<std::string> FakeForegroundWindows::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeForegroundWindows::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const std::string& c : calls_)
    if (c.starts_with("release") || c.starts_with("paste")) keys.push_back(c);
  return keys;
}

// ---------------------------------------------------------------- FakeSuperVGrab

std::optional<std::string> FakeSuperVGrab::grab() {
  std::lock_guard lock(mutex_);
  // While refuse is set, the grab neither marks grabbed_ nor counts toward grabs_.
  if (refuse) return refuse;
  grabbed_ = true;
  ++grabs_;
  return std::nullopt;
}

void FakeSuperVGrab::ungrab() {
  std::lock_guard lock(mutex_);
  grabbed_ = false;
}

std::optional<SuperVGrab::Event> FakeSuperVGrab::next(bool watch_win, std::chrono::milliseconds) {
  std::unique_lock lock(mutex_);
  // The poll period is ignored. A wake wins over queued events and is used up by one call, so a
  // wake before next() makes that call return nullopt at once.
  cv_.wait(lock, [&] { return woken_ || !events_.empty(); });
  if (woken_) {
    woken_ = false;
    return std::nullopt;
  }
  Event e = events_.front();
  events_.pop_front();
  // watched_ grows only for calls that return an event.
  watched_.push_back(watch_win);
  return e;
}

void FakeSuperVGrab::wake() {
  std::lock_guard lock(mutex_);
  // The flag stays set until a next() call consumes it, so a wake with no waiter is not lost.
  woken_ = true;
  cv_.notify_all();
}

void FakeSuperVGrab::push(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  cv_.notify_all();
}

bool FakeSuperVGrab::grabbed() const {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

int FakeSuperVGrab::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

std::vector<bool> FakeSuperVGrab::watched() const {
  std::lock_guard lock(mutex_);
  return watched_;
}

}  // namespace zelto::platform::fake
