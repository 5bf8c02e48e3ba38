/*
 * Implements the wake-up channel, the coalescing state machine and the two loops built on them.
 * The events worker turns each sound-system change, and each return of the server after a logged
 * outage, into a send() on a WakeChannel. The state worker receives from that channel, feeds each
 * wake or timeout into a Coalescer, and when the Coalescer answers refresh it goes idle, then
 * takes and emits one snapshot. The channel's pending count and closed flag, under one mutex, are
 * the only state the two threads share.
 */
#include "core/audio/watchers.hpp"

#include <algorithm>
#include <exception>

#include "core/audio/endpoints.hpp"

namespace zelto::audio {

bool WakeChannel::send() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++pending_;
  cv_.notify_one();
  return true;
}

void WakeChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

// A pending wake-up is served before the closed flag, so wake-ups sent before close() still come
// out one per call. wait_for returns false only when the predicate still fails at the limit.
Received WakeChannel::receive(std::optional<Duration> limit) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return pending_ > 0 || closed_; };
  if (limit) {
    if (!cv_.wait_for(lock, *limit, ready)) return Received::timeout;
  } else {
    cv_.wait(lock, ready);
  }
  if (pending_ > 0) {
    --pending_;
    return Received::wake;
  }
  return Received::closed;
}

Coalescer::Next Coalescer::next(TimePoint now) const {
  switch (state_) {
    case State::idle: return {Next::wait_for_wake};
    case State::due: return {Next::refresh};
    case State::collecting: break;
  }
  if (now >= deadline_) return {Next::refresh};
  // Example with quiet 100 ms and cap 500 ms: a first wake at t=0 sets the deadline to 500. At
  // t=450 the wait is min(50, 100) = 50 ms, so a steady stream of wakes never pushes the refresh
  // past the cap.
  return {Next::wait, std::min(deadline_ - now, quiet_)};
}

void Coalescer::on_wake(TimePoint now) {
  if (state_ != State::idle) return;  // the deadline stays; the next wait is a fresh quiet one
  state_ = State::collecting;
  deadline_ = now + cap_;
}

void Coalescer::on_timeout() {
  if (state_ == State::collecting) state_ = State::due;
}

void Coalescer::on_refreshed() { state_ = State::idle; }

void audio_state_worker(WakeSource& wakes, const rt::SteadyClock& clock, const AudioTimings& timings,
                        const std::function<json::Value()>& snapshot,
                        const std::function<void(const json::Value&)>& emit, const LineFn& stderr_line) {
  Coalescer coalescer(timings.quiet, timings.cap);
  while (true) {
    const Coalescer::Next next = coalescer.next(clock.now());
    if (next.kind == Coalescer::Next::refresh) {
      // The Coalescer goes idle before the snapshot is taken. Wake-ups that arrive during the
      // snapshot stay pending in the channel and start a new burst afterwards, so no change goes
      // unrefreshed.
      coalescer.on_refreshed();
      try {
        emit(snapshot());
      } catch (const std::exception& e) {
        stderr_line(std::string("[audio] endpoint notification refresh failed: ") + e.what());
      }
      continue;
    }
    std::optional<Duration> limit;
    if (next.kind == Coalescer::Next::wait) limit = next.limit;
    switch (wakes.receive(limit)) {
      case Received::closed: return;
      case Received::wake: coalescer.on_wake(clock.now()); break;
      case Received::timeout: coalescer.on_timeout(); break;
    }
  }
}

void audio_events_worker(ports::AudioSystem& system, WakeChannel& wakes, const AudioTimings& timings,
                         ports::WatchStop& stop, const LineFn& stderr_line) {
  bool outage = false;  // its line is written; a wake-up is owed once the server is back
  auto on_change = [&wakes] { wakes.send(); };
  // Fires a wake-up only after a logged outage, so the first successful connection sends none.
  auto on_ready = [&] {
    if (!outage) return;
    outage = false;
    wakes.send();
  };
  while (!stop.requested()) {
    try {
      std::optional<std::string> lost = system.watch(on_change, on_ready, stop);
      // An empty result ends the worker without a retry.
      if (!lost) return;
      if (!outage)
        stderr_line("[audio] sound server connection lost: " + *lost + "; trying again every " +
                    std::to_string(timings.reconnect_period.count()) + " ms");
      outage = true;
    } catch (const ports::AudioFailure& f) {
      if (!outage) stderr_line("[audio] " + failure_text(f));
      outage = true;
    }
    // wait_for returning true ends the worker; otherwise the next attempt comes one reconnect
    // period later.
    if (stop.wait_for(timings.reconnect_period)) return;
  }
}

}  // namespace zelto::audio
