#pragma once
// The arithmetic of a sync pause: its deadline on the steady clock and when
// the displays are refreshed after it.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/rt/clock.hpp"

namespace zelto::clip {

struct PauseTimings {
  std::chrono::milliseconds minute{60'000};  // one minute of a pause
  std::chrono::milliseconds extra{1'000};    // the refresh comes this long after the deadline
};

// A pause until resumed lies this far ahead (36,500 days).
inline constexpr std::chrono::seconds UNTIL_RESUMED{3'153'600'000};

// now + minutes: the deadline, and whether a timer refreshes the displays after
// it. Without minutes, or with more than the clock can represent, the pause
// lasts until resumed and no timer runs.
struct PausePlan {
  rt::SteadyClock::time_point deadline;
  std::optional<std::chrono::milliseconds> refresh_after;
};
PausePlan plan_pause(rt::SteadyClock::time_point now, std::optional<std::uint64_t> minutes, const PauseTimings& t);

}  // namespace zelto::clip
