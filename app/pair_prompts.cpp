#include "app/pair_prompts.hpp"

namespace zelto::app {

PairPrompts::Step PairPrompts::request(time_point now, const PairPromptLimits& limits) {
  Step step;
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
      step.report_at = *log_start_ + limits.log_period;
    }
  }
  return step;
}

}  // namespace zelto::app
