#pragma once
// Two small workers of the relay that keep bursts from the network from
// starting a thread each.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/rt/net.hpp"

namespace zelto::cloud {

// Runs a job on a pool so that at most one run is active and at most one more
// is waiting: a request while a run is active queues one rerun, and further
// requests fold into that one. Fit for jobs that read the latest state when
// they start (an inbox fetch, a snapshot upload).
class SingleFlight {
 public:
  // Starts `job` on `pool`, or queues a rerun. Any thread.
  void request(const rt::Executor& pool, std::function<void()> job);
  // True while a run is active or queued (tests wait for quiet).
  bool busy() const;

 private:
  void run(std::function<void()> job);
  mutable std::mutex mutex_;
  bool running_ = false;
  bool queued_ = false;
};

// Shows toasts on one thread of its own, in order, from a bounded queue: a
// flood of pushes drops toasts instead of starting threads. The thread is
// started with the first toast and ended (after the one it shows) when the
// worker is destroyed.
class ToastWorker {
 public:
  using Show = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;
  using Log = std::function<void(std::string_view)>;
  ToastWorker(Show show, Log log, std::size_t capacity);
  ~ToastWorker();
  ToastWorker(const ToastWorker&) = delete;
  ToastWorker& operator=(const ToastWorker&) = delete;

  // False when the queue is full (the toast is dropped) or no thread could start.
  bool push(std::string title, std::vector<std::string> lines);

 private:
  struct Toast {
    std::string title;
    std::vector<std::string> lines;
  };
  void loop();

  Show show_;
  Log log_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Toast> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelto::cloud
