#pragma once
// One thread that runs jobs one after another from a bounded queue, for work
// that may block on something outside the program (a desktop service, a
// child program) and that a peer can ask for without limit. Beyond
// `capacity` waiting jobs the oldest waiting one is dropped, so the newest
// requests of a burst are still served; drops are counted in one line per
// period (CountedLine), never one line each: the first at once, the rest when
// the period is over and the thread is free or the next job comes.
//
// The thread starts with the first job. stop() (also the destructor) drops
// what waits, asks the running job to end early through `interrupt`, and
// waits for the thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/rt/counted_line.hpp"

namespace zelto::rt {

class BoundedWorker {
 public:
  struct Job {
    std::function<void()> run;
    // Called instead of `run` when the job is dropped; may be empty.
    std::function<void()> dropped{};
  };

  struct Options {
    std::string name = "worker";  // in the "[panic]" line of a job that throws
    std::size_t capacity = 32;    // jobs that may wait besides the running one (at least 1)
    std::chrono::milliseconds report_period{std::chrono::seconds(10)};
    // Writes the line that counts dropped jobs.
    std::function<void(std::uint64_t dropped)> report{};
    // Makes the running job return soon (cancels a blocking call); may be empty.
    std::function<void()> interrupt{};
  };

  explicit BoundedWorker(Options options);
  ~BoundedWorker();
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  // Queues the job. Never blocks on a running job. Any thread.
  void post(Job job);
  // Ends the worker as described above. Any thread; later posts are dropped.
  void stop();
  // Jobs waiting plus the one running.
  std::size_t pending() const;

 private:
  void loop();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool running_ = false;
  bool stopping_ = false;
  CountedLine drops_;
  std::optional<std::chrono::steady_clock::time_point> report_at_;
  std::thread thread_;
};

}  // namespace zelto::rt
