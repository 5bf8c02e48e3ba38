#pragma once
// Refused or closed connections counted in few log lines: one line tells how
// many, at most one per period, and a line due at the end of a period reports
// those counted meanwhile, so that a flood cannot flood the log. The counted
// state (a Guarded member of the engine) has the fields unreported, last_line
// and line_scheduled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/engine/engine.hpp"
#include "core/rt/spawn.hpp"

namespace zelto::refusal_lines {

using Clock = std::chrono::steady_clock;
using LogLine = void (*)(Engine&, std::uint64_t count);

template <class State>
net::awaitable<void> report_later(std::shared_ptr<Engine> engine, rt::Guarded<State> Engine::*state, Clock::time_point at,
                                  LogLine log) {
  net::steady_timer timer(co_await net::this_coro::executor, at);
  co_await timer.async_wait(net::use_awaitable);
  Engine& e = *engine;
  const std::uint64_t count = (e.*state).with([](State& s) {
    const std::uint64_t n = std::exchange(s.unreported, 0);
    s.line_scheduled = false;
    if (n > 0) s.last_line = Clock::now();
    return n;
  });
  if (count > 0) log(e, count);
}

// Counts one and logs now, or makes sure a later line will.
template <class State>
void count(const std::shared_ptr<Engine>& engine, rt::Guarded<State> Engine::*state, std::chrono::milliseconds period,
           LogLine log, const char* task_name) {
  Engine& e = *engine;
  const auto now = Clock::now();
  std::uint64_t report = 0;
  std::optional<Clock::time_point> later;
  (e.*state).with([&](State& s) {
    ++s.unreported;
    if (!s.last_line || now - *s.last_line >= period) {
      report = std::exchange(s.unreported, 0);
      s.last_line = now;
    } else if (!s.line_scheduled) {
      s.line_scheduled = true;
      later = *s.last_line + period;
    }
  });
  if (report > 0) log(e, report);
  if (later) rt::spawn(e.executor(), report_later(engine, state, *later, log), task_name);
}

}  // namespace zelto::refusal_lines
