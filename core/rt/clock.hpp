#pragma once
// Injectable clocks. The steady clock measures expiry instants (pairing tokens,
// pause deadlines); the wall clock gives Unix time for time stamps and
// freshness checks. A wall clock set before 1970 has no Unix time: callers
// choose between 0 and an error, so the helpers return nullopt then.
// Tests use the fake clocks and set or advance them by hand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zelto::rt {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
};

class WallClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual time_point now() const = 0;

  // Whole seconds / milliseconds since 1970-01-01 UTC; nullopt before 1970.
  std::optional<std::uint64_t> unix_seconds() const;
  std::optional<std::uint64_t> unix_millis() const;
  std::uint64_t unix_seconds_or_zero() const { return unix_seconds().value_or(0); }
  std::uint64_t unix_millis_or_zero() const { return unix_millis().value_or(0); }
};

class RealSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

class RealWallClock final : public WallClock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
};

class FakeSteadyClock final : public SteadyClock {
 public:
  // Starts at an arbitrary fixed instant.
  FakeSteadyClock();
  time_point now() const override;
  void advance(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mutex_;
  time_point now_;
};

class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(std::int64_t unix_millis = 1'700'000'000'000);
  time_point now() const override;
  // Negative values lie before 1970.
  void set_unix_millis(std::int64_t millis);
  void advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mutex_;
  time_point now_;
};

// The clocks a component reads; real ones unless a test injects fakes.
struct Clocks {
  std::shared_ptr<const SteadyClock> steady = std::make_shared<RealSteadyClock>();
  std::shared_ptr<const WallClock> wall = std::make_shared<RealWallClock>();
};

}  // namespace zelto::rt
