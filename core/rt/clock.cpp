/*
 * Converts clock readings to Unix seconds or milliseconds, and keeps the fake clocks' instants
 * behind a mutex so that tests may read and move them from any thread.
 */
#include "core/rt/clock.hpp"

namespace zelto::rt {

namespace {

template <typename Unit>
std::optional<std::uint64_t> since_epoch(WallClock::time_point t) {
  auto d = t.time_since_epoch();
  // Before 1970 the duration is negative and would wrap in the unsigned cast. `duration_cast`
  // truncates toward zero: 1999 ms gives 1 s.
  if (d < decltype(d)::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}

}  // namespace

std::optional<std::uint64_t> WallClock::unix_seconds() const {
  return since_epoch<std::chrono::seconds>(now());
}

std::optional<std::uint64_t> WallClock::unix_millis() const {
  return since_epoch<std::chrono::milliseconds>(now());
}

FakeSteadyClock::FakeSteadyClock() : now_(time_point{} + std::chrono::hours(1000)) {}

SteadyClock::time_point FakeSteadyClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeSteadyClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

FakeWallClock::FakeWallClock(std::int64_t unix_millis) { set_unix_millis(unix_millis); }

WallClock::time_point FakeWallClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeWallClock::set_unix_millis(std::int64_t millis) {
  std::lock_guard lock(mutex_);
  // Relative to the system clock's epoch, so negative milliseconds make `unix_seconds()` return
  // nullopt.
  now_ = time_point{} + std::chrono::milliseconds(millis);
}

void FakeWallClock::advance(std::chrono::system_clock::duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

}  // namespace zelto::rt
