/*
 * Checks the wall and steady clock interfaces and their fakes. Wall time before the Unix epoch
 * reads as absent, or as zero through the _or_zero accessors. Fakes move only when advanced, and a
 * Clocks bundle hands shared fakes to the code under test. The default Timings values are pinned
 * as well.
 */
#include "core/rt/clock.hpp"
#include "core/rt/timings.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace zelto::rt;
using namespace std::chrono_literals;

TEST(WallClock, UnixTimeIncludingBefore1970) {
  struct Case {
    std::int64_t millis;
    std::optional<std::uint64_t> seconds, ms;
  } cases[] = {
      {1'700'000'000'123, 1'700'000'000, 1'700'000'000'123},
      {1'999, 1, 1'999},  // whole seconds are cut, not rounded
      {0, 0, 0},          // the epoch itself is a valid time
      {-1, std::nullopt, std::nullopt},
      {-86'400'000, std::nullopt, std::nullopt},
  };
  FakeWallClock clock;
  for (const auto& c : cases) {
    // Negative values are accepted, so the fake can stand for a clock set before 1970.
    clock.set_unix_millis(c.millis);
    EXPECT_EQ(clock.unix_seconds(), c.seconds) << c.millis;
    EXPECT_EQ(clock.unix_millis(), c.ms) << c.millis;
    // For -1 ms the result is 0 only through value_or; unix_seconds itself gives nullopt rather
    // than truncating to the epoch.
    EXPECT_EQ(clock.unix_seconds_or_zero(), c.seconds.value_or(0)) << c.millis;
    EXPECT_EQ(clock.unix_millis_or_zero(), c.ms.value_or(0)) << c.millis;
  }
}

TEST(WallClock, FakeAdvancesAndRealIsNearNow) {
  FakeWallClock fake(1'000);
  fake.advance(2500ms);
  EXPECT_EQ(fake.unix_millis(), 3'500u);
  // Going back 10 s from 3,500 ms lands at -6,500 ms, before the epoch, so seconds read as absent.
  fake.advance(-10s);
  EXPECT_EQ(fake.unix_seconds(), std::nullopt);

  RealWallClock real;
  auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  ASSERT_TRUE(real.unix_seconds().has_value());
  // The 2 s tolerance covers a second boundary passing between reading system_clock and reading
  // the real wall clock.
  EXPECT_NEAR(static_cast<double>(*real.unix_seconds()), static_cast<double>(expected), 2.0);
}

TEST(SteadyClock, FakeMovesOnlyWhenAdvanced) {
  FakeSteadyClock clock;
  auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(120s);
  EXPECT_EQ(clock.now() - start, 120s);

  // A component that takes Clocks reads the injected fake.
  auto fake = std::make_shared<FakeSteadyClock>();
  // The same fake is held both here and by clocks, so advancing it through fake moves what
  // clocks.steady reads.
  Clocks clocks{fake, std::make_shared<FakeWallClock>(5'000)};
  auto expiry = clocks.steady->now() + 60s;
  EXPECT_LT(clocks.steady->now(), expiry);
  fake->advance(60s);
  // After exactly 60 s, now equals expiry, so it is no longer before it.
  EXPECT_FALSE(clocks.steady->now() < expiry);
  // The wall fake was built with 5,000 ms, which truncates to 5 s.
  EXPECT_EQ(clocks.wall->unix_seconds(), 5u);
}

TEST(SteadyClock, RealNeverGoesBack) {
  RealSteadyClock clock;
  auto a = clock.now();
  auto b = clock.now();
  EXPECT_LE(a, b);
}

TEST(Timings, DefaultsAreTheProtocolValues) {
  Timings t;
  EXPECT_EQ(t.first_frame, 10s);
  EXPECT_EQ(t.peer_auth, 10s);
  EXPECT_EQ(t.outbound_handshake, 10s);
  EXPECT_EQ(t.idle, 90s);
  EXPECT_EQ(t.ping_period, 30s);
  EXPECT_EQ(t.pair_answer, 120s);
  EXPECT_EQ(t.wake_freshness, 300s);
  EXPECT_EQ(t.dial_period, 8s);
  EXPECT_EQ(t.session_queue_capacity, 32u);
  // Tests shorten them to milliseconds.
  t.idle = 50ms;
  EXPECT_EQ(t.idle.count(), 50);
}
