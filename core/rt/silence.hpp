#pragma once
// Slow is not silent. Whoever waits on the outside world (a folder that may be
// a network mount, a server, a child program) gives up when what it waits on
// has taken or given nothing for the silence time, never because one step is
// long: a disk that takes data at any rate never fails a file, a folder that
// lists its ten thousand entries slowly is listed.
//
// The one who does the step tells a Heard each time the outside thing answers
// (a write returned, a range of the file flushed, bytes read, entries listed);
// the one who waits gives up only once the silence time has passed since the
// last of those. A job on the outside pool that run_outside started needs no
// plumbing for it: it calls rt::heard() wherever it makes progress.
#include <atomic>
#include <chrono>
#include <memory>

namespace zelto::rt {

class Heard {
 public:
  using Clock = std::chrono::steady_clock;
  Heard() : last_(Clock::now().time_since_epoch().count()) {}

  // The outside thing answered just now. Any thread.
  void now() noexcept { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // When it last answered (or when this began).
  Clock::time_point last() const noexcept {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_;
};

// In a job that run_outside started with a silence time: what the job waits
// on has just answered, so its asker's silence counts from now. Cheap enough
// for every entry of a listing; does nothing on any other thread.
void heard() noexcept;

// Makes `h` what heard() tells on this thread for the life of the scope: the
// outside pool's jobs (run_outside) and steps that report their progress
// through code that calls heard() (a copy, a listing).
class HeardScope {
 public:
  explicit HeardScope(Heard* h) noexcept;
  ~HeardScope();
  HeardScope(const HeardScope&) = delete;
  HeardScope& operator=(const HeardScope&) = delete;

 private:
  Heard* previous_;
};

}  // namespace zelto::rt
