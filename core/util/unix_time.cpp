/*
 * Converts file times between struct timespec and Unix milliseconds, dropping sub-millisecond
 * nanoseconds one way.
 */
#include "core/util/unix_time.hpp"

namespace zelto {

std::uint64_t unix_millis(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

std::array<struct timespec, 2> modification_time_only(std::uint64_t ms) {
  std::array<struct timespec, 2> times{};
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  // 1500 ms gives tv_sec 1 and tv_nsec 500000000.
  times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  return times;
}

}  // namespace zelto
