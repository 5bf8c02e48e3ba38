/*
 * Turns pause minutes into a steady-clock deadline and a refresh delay, falling back to the
 * until-resumed plan whenever the product would overflow.
 */
#include "core/clip/pause_timing.hpp"

namespace zelto::clip {

PausePlan plan_pause(rt::SteadyClock::time_point now, std::optional<std::uint64_t> minutes, const PauseTimings& t) {
  using TP = rt::SteadyClock::time_point;
  using Dur = TP::duration;
  const auto until_resumed = PausePlan{now + std::chrono::duration_cast<Dur>(UNTIL_RESUMED), std::nullopt};
  if (!minutes) return until_resumed;
  const auto minute = std::chrono::duration_cast<Dur>(t.minute);
  const auto extra = std::chrono::duration_cast<Dur>(t.extra);
  // A minute of zero or less ends the pause at once; the refresh follows after only the extra
  // time.
  if (minute.count() <= 0) return PausePlan{now, t.extra};
  // Room left on the clock after now, and after the refresh's extra time.
  const auto room = TP::max() - now;
  if (room <= extra) return until_resumed;
  // Whole minutes fitting after now and the extra time: with 10 minutes of room and 1 s extra, 9
  // fit.
  const std::uint64_t fits = static_cast<std::uint64_t>((room - extra).count() / minute.count());
  if (*minutes > fits) return until_resumed;
  const Dur length = minute * static_cast<Dur::rep>(*minutes);
  // With the default timings, 5 minutes give 301,000 ms.
  const auto refresh = std::chrono::duration_cast<std::chrono::milliseconds>(length + extra);
  return PausePlan{now + length, refresh};
}

}  // namespace zelto::clip
