// The deadline and refresh of a sync pause, for the program's minute and
// for minutes the clock cannot hold.
#include "core/clip/pause_timing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zelto::clip {
namespace {

using namespace std::chrono;

// The real timings map 5 minutes to a deadline 5 minutes ahead and a refresh of 5×60,000+1,000 =
// 301,000 ms. No minutes, or more than the clock can hold, give the fixed far deadline and no
// refresh.
TEST(PausePlan, Table) {
  // A fake clock keeps now fixed, so the deadlines compare exactly.
  rt::FakeSteadyClock clock;
  auto now = clock.now();
  PauseTimings real;
  struct Case {
    std::optional<std::uint64_t> minutes;
    rt::SteadyClock::time_point deadline;
    std::optional<milliseconds> refresh;
  } cases[] = {
      {5, now + minutes(5), milliseconds(301'000)},
      {30, now + minutes(30), milliseconds(1'801'000)},
      {0, now, milliseconds(1'000)},
      {std::nullopt, now + seconds(3'153'600'000), std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), now + seconds(3'153'600'000), std::nullopt},
      {std::uint64_t{1} << 40, now + seconds(3'153'600'000), std::nullopt},
  };
  for (const auto& c : cases) {
    PausePlan p = plan_pause(now, c.minutes, real);
    EXPECT_EQ(p.deadline, c.deadline) << c.minutes.value_or(0);
    EXPECT_EQ(p.refresh_after, c.refresh) << c.minutes.value_or(0);
  }
  // With a 20 ms minute and a 10 ms margin, 5 minutes give a deadline of 5×20 = 100 ms and a
  // refresh of 100+10 = 110 ms.
  PausePlan shortened = plan_pause(now, 5, PauseTimings{milliseconds(20), milliseconds(10)});
  EXPECT_EQ(shortened.deadline, now + milliseconds(100));
  EXPECT_EQ(shortened.refresh_after, milliseconds(110));
}

}  // namespace
}  // namespace zelto::clip
