#pragma once
// The pause of clipboard sync: a deadline on the steady clock. While the
// deadline lies in the future nothing is sent or applied; no deadline means
// sync runs. The clip state of the run owns one; the pause command, the tray
// and the engine's sync gate read it.
#include <memory>
#include <mutex>
#include <optional>

#include "core/engine/broadcast.hpp"
#include "core/rt/clock.hpp"

namespace zelto::clip {

class PauseState : public ClipPause {
 public:
  using time_point = rt::SteadyClock::time_point;

  explicit PauseState(std::shared_ptr<const rt::SteadyClock> clock = std::make_shared<rt::RealSteadyClock>())
      : clock_(std::move(clock)) {}

  bool is_paused() const override {
    std::lock_guard lock(mutex_);
    return until_ && *until_ > clock_->now();
  }
  std::optional<time_point> paused_until() const {
    std::lock_guard lock(mutex_);
    return until_;
  }
  void set_paused_until(std::optional<time_point> until) {
    std::lock_guard lock(mutex_);
    until_ = until;
  }
  const rt::SteadyClock& clock() const { return *clock_; }

 private:
  std::shared_ptr<const rt::SteadyClock> clock_;
  mutable std::mutex mutex_;
  std::optional<time_point> until_;
};

}  // namespace zelto::clip
