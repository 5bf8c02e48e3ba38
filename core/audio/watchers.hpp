#pragma once
// The two watcher threads' work: the change watch that turns every change of
// the sound system into a wake-up (and reconnects when the server goes away),
// and the state worker that coalesces wake-ups into one refresh.
//
// Both loops take their clock and their wake-up source as parameters, so
// tests drive them on a fake clock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio/timings.hpp"
#include "core/json/reader.hpp"
#include "core/ports/audio.hpp"
#include "core/rt/clock.hpp"

namespace zelto::audio {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

enum class Received { wake, timeout, closed };

// Where the state worker takes its wake-ups from.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // Waits for one wake-up, for ever (no limit) or at most `limit`. Wake-ups
  // sent before the close are still received; then every call answers closed.
  virtual Received receive(std::optional<Duration> limit) = 0;
};

// The channel between the change watch and the state worker: it carries no
// data, only wake-ups. Any thread.
class WakeChannel final : public WakeSource {
 public:
  // False once the channel is closed.
  bool send();
  void close();
  Received receive(std::optional<Duration> limit) override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// The coalescing of wake-ups: the first one of a burst sets a deadline `cap`
// ahead; each one after it starts a new quiet wait of at most `quiet` (never
// past the deadline); a quiet wait that runs out, or the deadline, makes the
// refresh due.
class Coalescer {
 public:
  Coalescer(Duration quiet, Duration cap) : quiet_(quiet), cap_(cap) {}

  struct Next {
    enum Kind { wait_for_wake, wait, refresh } kind;
    Duration limit{};  // for `wait`
  };
  // What to do at `now`.
  Next next(TimePoint now) const;
  void on_wake(TimePoint now);
  void on_timeout();
  void on_refreshed();

 private:
  enum class State { idle, collecting, due };
  Duration quiet_;
  Duration cap_;
  State state_ = State::idle;
  TimePoint deadline_{};
};

using LineFn = std::function<void(std::string_view)>;

// Until the source is closed: waits for a wake-up, coalesces, takes a
// snapshot and emits it; a failed snapshot writes
// "[audio] endpoint notification refresh failed: <text>".
void audio_state_worker(WakeSource& wakes, const rt::SteadyClock& clock, const AudioTimings& timings,
                        const std::function<json::Value()>& snapshot,
                        const std::function<void(const json::Value&)>& emit, const LineFn& stderr_line);

// Until `stop`: follows the system's changes, one wake-up each. When the
// server cannot be reached or goes away, tries again every reconnect period,
// writes one line per outage and sends one wake-up once it is back.
void audio_events_worker(ports::AudioSystem& system, WakeChannel& wakes, const AudioTimings& timings,
                         ports::WatchStop& stop, const LineFn& stderr_line);

}  // namespace zelto::audio
