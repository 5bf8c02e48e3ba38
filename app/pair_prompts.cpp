/*
 * Throttles pairing requests. request() returns a Step that says whether to bring the window back
 * and whether to write the request's line, using times and counters kept between calls. Held-back
 * lines are only counted, and one report per period is planned; the caller collects that count
 * through due().
 */
#include "app/pair_prompts.hpp"

#include <algorithm>

namespace zelto::app {

PairPrompts::Step PairPrompts::request(time_point now, const PairPromptLimits& limits) {
  Step step;
  // A quiet gap of at least limits.rest resets the show count, just as answered() does.
  if (last_request_ && now - *last_request_ >= limits.rest) shows_ = 0;
  last_request_ = now;
  if (shows_ < limits.shows && (!last_show_ || now - *last_show_ >= limits.show_period)) {
    ++shows_;
    last_show_ = now;
    step.show = true;
  }

  if (!log_start_ || now - *log_start_ >= limits.log_period) {
    log_start_ = now;
    logged_ = 0;
  }
  if (logged_ < limits.log_lines) {
    ++logged_;
    step.log = true;
  } else {
    ++unlogged_;
    if (!report_planned_) {
      report_planned_ = true;
      // Only the first held-back request plans a report, since due() clears the flag. Example: a
      // period started at 0 s and a fourth request at 10 s give a report at 60 s.
      step.report_at = *log_start_ + limits.log_period;
    }
  }
  return step;
}

void PairPrompts::logged(std::uint64_t req) {
  constexpr std::size_t KEPT = 32;
  logged_requests_.push_back(req);
  if (logged_requests_.size() > KEPT) logged_requests_.pop_front();
}

bool PairPrompts::failure_logged(std::optional<std::uint64_t> req) {
  if (!req) return true;
  auto it = std::find(logged_requests_.begin(), logged_requests_.end(), *req);
  if (it == logged_requests_.end()) return false;
  logged_requests_.erase(it);
  return true;
}

}  // namespace zelto::app
