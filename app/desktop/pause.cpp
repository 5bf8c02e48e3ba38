/*
 * Applies a pause to the shared PauseState and then refreshes the tray's check item, the tooltip
 * and the pages' state. A timed pause also starts a coroutine timer on the app's executor, which
 * refreshes those displays again after the plan's refresh delay.
 */
#include "app/desktop/pause.hpp"

#include <boost/asio/steady_timer.hpp>

#include "app/desktop/tray.hpp"
#include "app/state.hpp"
#include "core/rt/spawn.hpp"

namespace zelto::app {

namespace {

// Holds App only weakly, so a pending timer does not keep it alive; if App is gone when the timer
// ends, nothing is refreshed.
net::awaitable<void> pause_timer(std::weak_ptr<App> weak, std::chrono::milliseconds delay) {
  net::steady_timer timer(co_await net::this_coro::executor, delay);
  co_await timer.async_wait(net::use_awaitable);
  // The deadline has passed by now: the displays show sync running again
  // (or whatever a later pause decided).
  if (auto app = weak.lock()) refresh_pause_displays(*app);
}

}  // namespace

void refresh_pause_displays(App& app) {
  if (app.desktop.tray) {
    std::optional<std::string> item = app.pause_item.with([](const std::optional<std::string>& i) { return i; });
    if (item) {
      std::shared_ptr<platform::Tray> tray = app.desktop.tray;
      std::shared_ptr<clip::PauseState> pause = app.pause;
      // The tray is changed only on the UI thread. tray and pause are captured by shared_ptr, so
      // they outlive this call.
      app.post_ui([tray, pause, id = *item] { tray->set_checked(id, pause->is_paused()); });
    }
  }
  refresh_tray_tooltip(app);
  emit_state(app);
}

void set_paused(App& app, bool paused, std::optional<std::uint64_t> minutes) {
  std::optional<std::chrono::milliseconds> timer;
  if (paused) {
    clip::PausePlan plan = clip::plan_pause(app.pause->clock().now(), minutes, app.pause_timings);
    app.pause->set_paused_until(plan.deadline);
    timer = plan.refresh_after;
  } else {
    app.pause->set_paused_until(std::nullopt);
  }
  refresh_pause_displays(app);
  // Resuming starts no timer. An earlier timer still fires later and refreshes the displays from
  // the state as it is then.
  if (timer) rt::spawn(app.runtime.executor(), pause_timer(app.weak_from_this(), *timer), "pause timer");
}

}  // namespace zelto::app
