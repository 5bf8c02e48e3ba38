#pragma once
// When to write the line that counts dropped or refused requests, so that a
// flood costs one log line per period instead of one per request: the first
// drop after a quiet period is reported at once, the drops that follow within
// the period together when it ends. The owner keeps the count under its own
// lock and arranges the later report (a timer, a worker's timed wait).
#include <chrono>
#include <cstdint>
#include <optional>

namespace zelto::rt {

class CountedLine {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit CountedLine(std::chrono::steady_clock::duration period) : period_(period) {}

  struct Step {
    std::uint64_t report_now = 0;        // write the line with this count now
    std::optional<time_point> report_at; // arrange a call of due() at this instant
  };
  // Counts one drop.
  Step add(time_point now) {
    ++unreported_;
    Step step;
    if (!last_line_ || now - *last_line_ >= period_) {
      step.report_now = unreported_;
      unreported_ = 0;
      last_line_ = now;
      planned_ = false;  // a call of due() still arranged finds nothing due
    } else if (!planned_) {
      planned_ = true;
      step.report_at = *last_line_ + period_;
    }
    return step;
  }
  // At the planned instant: the count to report now (0: none). A call
  // arranged before a line was written at once comes early and finds nothing.
  std::uint64_t due(time_point now) {
    if (last_line_ && now - *last_line_ < period_) return 0;
    planned_ = false;
    const std::uint64_t n = unreported_;
    unreported_ = 0;
    if (n > 0) last_line_ = now;
    return n;
  }
  // What is counted and not yet reported (for a last line at the end).
  std::uint64_t take() {
    planned_ = false;
    const std::uint64_t n = unreported_;
    unreported_ = 0;
    return n;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::uint64_t unreported_ = 0;
  std::optional<time_point> last_line_;
  bool planned_ = false;
};

}  // namespace zelto::rt
