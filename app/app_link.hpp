#pragma once
// How work that may outlive its asker reaches App: a job on the outside pool,
// a thread of its own, a callback that a service runs on one of those. Such
// work never holds App, nor a raw pointer to it, the runtime or the engine:
// it owns the services it calls (shared_ptr to something whose end needs
// neither App nor the runtime) and reaches App through an AppLink, taking App
// for one short step (run, get) or, for App's own long work (a set-up flow),
// for the thread's run (hold).
//
// The quit closes the holds' gate (close_app_holds): no hold is given after
// it, and it waits a while for those under way. App is therefore never
// destroyed on such a thread: either every hold has ended and the program's
// entry lets App go itself, or one has not and App is kept for the rest of
// the process. Tasks on the runtime and handlers on the UI thread may keep a
// raw App*: both stop before App goes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelto::app {

struct App;

// What a command that needs App is answered with once the quit has begun.
inline constexpr std::string_view QUITTING_TEXT = "程序正在退出";

// The gate of the holds on one App (App::holds).
struct AppHolds {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  int holding = 0;
};

// App, held. App is let go of before the hold counts as ended, so that the
// quit, once no hold is counted, is sure to let go of it last.
class AppHold {
 public:
  AppHold(AppHold&& other) noexcept = default;
  AppHold& operator=(AppHold&&) = delete;
  AppHold(const AppHold&) = delete;
  ~AppHold();

  App& operator*() const { return *app_; }
  App* operator->() const { return app_.get(); }
  // For the calls that take App shared: what they keep must not outlive the hold.
  const std::shared_ptr<App>& shared() const { return app_; }

 private:
  friend class AppLink;
  AppHold(std::shared_ptr<AppHolds> gate, std::shared_ptr<App> app) : gate_(std::move(gate)), app_(std::move(app)) {}
  std::shared_ptr<AppHolds> gate_;
  std::shared_ptr<App> app_;
};

class AppLink {
 public:
  AppLink() = default;
  // App must be owned by a shared_ptr.
  explicit AppLink(App& app);

  // App while it is there and the quit has not closed the gate. Any thread.
  std::optional<AppHold> hold() const;

  // Runs fn(App&) under a hold; false when App is gone or the quit has begun.
  template <class F>
  bool run(F&& fn) const {
    std::optional<AppHold> held = hold();
    if (!held) return false;
    std::forward<F>(fn)(**held);
    return true;
  }
  // fn(App&)'s result, taken under a hold; none when App is gone or the quit
  // has begun.
  template <class F, class R = std::invoke_result_t<F&, App&>>
  std::optional<R> get(F&& fn) const {
    std::optional<AppHold> held = hold();
    if (!held) return std::nullopt;
    return std::optional<R>(fn(**held));
  }

 private:
  std::weak_ptr<App> app_;
  std::shared_ptr<AppHolds> gate_;
};

// The quit: no hold is given from now on, and those under way are waited for
// up to `limit`. True when none holds App any more. Any thread but a holder's.
bool close_app_holds(AppHolds& gate, std::chrono::milliseconds limit);

// Runs body(App&) on a detached thread of its own, under a hold for the
// thread's run; nothing runs when App is gone or the quit has begun. The body
// is App's own work that the quit ends (an adb run, a cancelled flow), so that
// the quit's wait sees its hold end.
void run_detached(const char* name, const AppLink& link, std::function<void(App&)> body);

}  // namespace zelto::app
