/*
 * Gives out counted holds on App through a gate that the quit closes and then waits on. A hold
 * locks the weak link under the gate's mutex, so no hold starts after the gate is closed. The end
 * of each hold lets App go, lowers the count and wakes the waiter.
 */
#include "app/app_link.hpp"

#include <thread>

#include "app/app.hpp"
#include "core/program/panic_log.hpp"

namespace zelto::app {

AppHold::~AppHold() {
  if (!gate_) return;
  // App is let go before the count falls, so the quit never sees zero while this thread still owns
  // App.
  app_.reset();
  {
    std::lock_guard lock(gate_->mutex);
    --gate_->holding;
  }
  gate_->idle.notify_all();
}

AppLink::AppLink(App& app) : app_(app.weak_from_this()), gate_(app.holds) {}

std::optional<AppHold> AppLink::hold() const {
  if (!gate_) return std::nullopt;
  std::lock_guard lock(gate_->mutex);
  if (gate_->closed) return std::nullopt;
  std::shared_ptr<App> app = app_.lock();
  if (!app) return std::nullopt;
  ++gate_->holding;
  return AppHold(gate_, std::move(app));
}

bool close_app_holds(AppHolds& gate, std::chrono::milliseconds limit) {
  std::unique_lock lock(gate.mutex);
  gate.closed = true;
  return gate.idle.wait_for(lock, limit, [&] { return gate.holding == 0; });
}

void run_detached(const char* name, const AppLink& link, std::function<void(App&)> body) {
  std::optional<AppHold> held = link.hold();
  if (!held) return;
  std::thread([name, held = std::make_shared<AppHold>(std::move(*held)), body = std::move(body)]() mutable {
    program::run_thread_body(name, [&] { body(**held); });
    // The hold ends with the thread's work, before what the lambda captured.
    held.reset();
  }).detach();
}

}  // namespace zelto::app
