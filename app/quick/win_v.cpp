/*
 * Routes the grabbed Super+V key events into a request for the quick panel and keeps one
 * long-lived hook thread in step with the takeover setting. set_win_v_takeover counts each switch;
 * the hook thread grabs or ungrabs to match `enabled` and then reports how far it has followed,
 * which lets the switching thread wait for it. `pending` and `held` are shared between the
 * setting's switches and the key events.
 */
#include "app/quick/win_v.hpp"

#include <algorithm>
#include <thread>

#include "core/program/panic_log.hpp"

namespace zelto::app {

namespace {

using Kind = platform::SuperVGrab::Event::Kind;

// How long a switch waits for the hook thread; it follows within a round
// trip to the X server unless that server no longer answers.
constexpr std::chrono::seconds SWITCH_LIMIT{5};

void log_line(const WinVState& state, std::string_view line) {
  if (state.log)
    state.log(line);
  else
    program::app_log(line);
}

void request(const WinVState& state) {
  if (state.request_quick_panel) state.request_quick_panel();
}

}  // namespace

// The wake lets a thread blocked in next() see `stop` without waiting for a key event.
void WinVState::shutdown() {
  stop = true;
  if (auto grab = current_grab()) grab->wake();
}

std::shared_ptr<platform::SuperVGrab> WinVState::current_grab() const {
  std::lock_guard lock(mutex_);
  return grab_;
}

void WinVState::set_grab(std::shared_ptr<platform::SuperVGrab> grab) {
  std::lock_guard lock(mutex_);
  grab_ = std::move(grab);
}

std::uint64_t WinVState::switched() {
  std::lock_guard lock(mutex_);
  return ++switches_;
}

std::uint64_t WinVState::switches() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

// max keeps the count from going backwards if a smaller count is reported after a larger one.
void WinVState::followed(std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    followed_ = std::max(followed_, count);
  }
  followed_cv_.notify_all();
}

bool WinVState::wait_followed(std::uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return followed_cv_.wait_for(lock, limit, [&] { return followed_ >= n; });
}

// Super+V down takes the press. Example: Super down, V down, V up, Super up: V up only clears
// `held`, and Super's release asks for the panel. If Super is released before V, V's release asks
// for it instead.
bool win_v_hook_proc(WinVState& state, const platform::SuperVGrab::Event& event) {
  if (!state.enabled) return false;
  switch (event.kind) {
    case Kind::v_down:
      if (!event.win) return false;
      state.pending = true;
      state.held = true;
      return true;
    case Kind::v_up:
      // A V release with no taken press belongs to the window in front, so it passes.
      if (!state.pending) return false;
      state.held = false;
      if (!event.win) {
        state.pending = false;
        request(state);
      }
      return true;
    case Kind::win_up:
      // While V is still down, V's own release will ask for the panel.
      if (!state.pending || state.held) return false;
      state.pending = false;
      request(state);
      return true;
    case Kind::other:
      return false;
  }
  return false;
}

void set_win_v_takeover(const std::shared_ptr<WinVState>& state, bool enabled) {
  state->enabled = enabled;
  // The switch is counted only after `enabled` is stored, so a thread that reads this count has
  // also seen the new setting.
  const std::uint64_t n = state->switched();
  if (!enabled) {
    state->pending = false;
    state->held = false;
  } else if (!state->hook_started.exchange(true)) {
    // A thread that cannot start ends the program, as any other.
    std::thread([state] { program::run_thread_body("win-v", [&] { win_v_hook_thread(state); }); }).detach();
    // A new thread grabs according to the setting it reads, so there is nothing to wait for.
    return;
  }
  // A thread still making its first grab reads the setting when it has it.
  if (auto grab = state->current_grab()) {
    grab->wake();
    state->wait_followed(n, SWITCH_LIMIT);
  }
}

void win_v_hook_thread(const std::shared_ptr<WinVState>& state) {
  std::shared_ptr<platform::SuperVGrab> grab = state->make_grab ? state->make_grab() : nullptr;
  std::optional<std::string> refused =
      grab ? grab->grab() : std::optional<std::string>("no keyboard grab without a display");
  if (refused) {
    // Clearing the flag lets the next switch-on start a new thread.
    state->hook_started = false;
    log_line(*state, "[win-v] hook failed: " + *refused);
    return;
  }
  state->set_grab(grab);
  log_line(*state, "[win-v] optional takeover hook installed");
  bool grabbed = true;
  while (!state->stop) {
    // The count is read before `enabled`, which matches the order set_win_v_takeover writes them
    // in.
    const std::uint64_t seen = state->switches();
    const bool want = state->enabled;
    if (want != grabbed) {
      if (want) {
        if (auto again = grab->grab()) log_line(*state, "[win-v] hook failed: " + *again);
      } else {
        grab->ungrab();
      }
      grabbed = want;
    }
    state->followed(seen);
    // The first argument is true while a taken press waits for Super's release, with `poll` as the
    // interval.
    std::optional<platform::SuperVGrab::Event> event = grab->next(state->pending && !state->held, state->poll);
    if (event && !state->stop) win_v_hook_proc(*state, *event);
  }
  grab->ungrab();
  state->set_grab(nullptr);
  // Reporting the final count frees any switch still waiting on this thread.
  state->followed(state->switches());
}

}  // namespace zelto::app
