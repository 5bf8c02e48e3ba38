#pragma once
// The Win+V takeover: with the setting `win_v_takeover` on, Super+V opens the
// quick panel. A thread of its own holds the Super+V grab (on its own server
// connection) and follows the key events through the table in
// win_v_hook_proc; switching the setting off lets every key pass again at
// once while the thread stays, and switching it on again reuses that thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/program/app_log.hpp"
#include "platform/foreground.hpp"

namespace zelto::app {

struct WinVState {
  std::atomic<bool> enabled{false};
  std::atomic<bool> pending{false};  // a Win+V press was taken, the panel is still to be asked for
  std::atomic<bool> held{false};     // the V key of that press is still down
  std::atomic<bool> hook_started{false};

  // Asks the UI thread to toggle the quick panel, without waiting.
  std::function<void()> request_quick_panel;
  // Makes the grab for a new hook thread; null: none can be made.
  std::function<std::shared_ptr<platform::SuperVGrab>()> make_grab;
  program::LogFn log;  // the app log (app_log when empty)
  // How often a pending press looks for the release of the Super key.
  std::chrono::milliseconds poll{15};

  // Ends the hook thread (tests); the program's thread lives for the run.
  void shutdown();

  // The grab of the running hook thread.
  std::shared_ptr<platform::SuperVGrab> current_grab() const;
  void set_grab(std::shared_ptr<platform::SuperVGrab> grab);

  // Switches of the setting, counted, and how far the hook thread has
  // followed them. A switch takes its number after `enabled` is set; the
  // thread reads the count before `enabled`, and once its grab agrees with
  // what it read it has followed every switch up to that count.
  std::uint64_t switched();
  std::uint64_t switches() const;
  void followed(std::uint64_t count);
  // Until the thread has followed switch `n`, at most `limit`.
  bool wait_followed(std::uint64_t n, std::chrono::milliseconds limit);

  std::atomic<bool> stop{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable followed_cv_;
  std::shared_ptr<platform::SuperVGrab> grab_;
  std::uint64_t switches_ = 0;
  std::uint64_t followed_ = 0;
};

// One key event of the grab; returns whether it is swallowed.
bool win_v_hook_proc(WinVState& state, const platform::SuperVGrab::Event& event);

// Follows the setting: off clears a pending press and lets every key pass;
// on starts the hook thread unless one runs (or is starting). With a thread
// holding its grab, it returns once the thread has followed the switch (at
// most a few seconds): when the setting's answer comes, Super+V already goes
// to the quick panel, or to the window in front.
void set_win_v_takeover(const std::shared_ptr<WinVState>& state, bool enabled);

// The hook thread's body: grabs, logs "[win-v] optional takeover hook
// installed" and follows the key events until shutdown; a refused grab logs
// "[win-v] hook failed: {}" and ends the thread, so the next switch-on retries.
void win_v_hook_thread(const std::shared_ptr<WinVState>& state);

}  // namespace zelto::app
