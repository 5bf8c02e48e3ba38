#pragma once
// How far a stream of code pairing requests reaches the user. The hidden
// management window comes back for the first few requests only, at most once
// per period; then it stays hidden until the user answers a request (or no
// request came for a while), while the pending list and the tray's tooltip
// still show every request waiting. The log takes a few request lines per
// period and counts the rest in one line when the period ends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace zelto::app {

struct PairPromptLimits {
  // The window comes back at most once per this period ...
  std::chrono::milliseconds show_period{5000};
  // ... and at most this many times until the user answers a request or no
  // request came for `rest`.
  unsigned shows = 3;
  std::chrono::milliseconds rest{60000};
  // At most this many request lines per log period.
  unsigned log_lines = 3;
  std::chrono::milliseconds log_period{60000};
};

class PairPrompts {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  struct Step {
    bool show = false;                    // bring the window back
    bool log = false;                     // log the request's line
    std::optional<time_point> report_at;  // arrange a call of due() at this instant
  };
  // A request arrived.
  Step request(time_point now, const PairPromptLimits& limits);
  // The user answered a request: the window may come back again.
  void answered() { shows_ = 0; }
  // The request's line was written: so is the line of its end.
  void logged(std::uint64_t req);
  // Whether a pairing's failure gets a line: one that ends a request whose own
  // line was not written is counted with it instead; one of no request does.
  bool failure_logged(std::optional<std::uint64_t> req);
  // At the arranged instant: the requests not logged one by one since the
  // last report (0: none).
  std::uint64_t due() {
    report_planned_ = false;
    const std::uint64_t n = unlogged_;
    unlogged_ = 0;
    return n;
  }

 private:
  std::optional<time_point> last_request_;
  std::optional<time_point> last_show_;
  unsigned shows_ = 0;  // since the user last answered or a rest
  std::optional<time_point> log_start_;
  unsigned logged_ = 0;  // request lines of the log period
  std::uint64_t unlogged_ = 0;
  bool report_planned_ = false;
  // Requests logged and not yet ended, the newest few (the engine lets few wait).
  std::deque<std::uint64_t> logged_requests_;
};

}  // namespace zelto::app
