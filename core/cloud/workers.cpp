/*
 * Runs relay jobs off the network thread without one thread per burst. SingleFlight keeps two
 * flags under one mutex: request posts a run to the pool or marks a rerun, and run loops until no
 * rerun is marked. ToastWorker keeps a bounded deque that push fills and one lazily started thread
 * drains, shown in order. The destructor sets stopping_, clears the queue and joins that thread.
 */
#include "core/cloud/workers.hpp"

#include <exception>

namespace zelto::cloud {

void SingleFlight::request(const rt::Executor& pool, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      queued_ = true;
      return;
    }
    running_ = true;
  }
  // The posted lambda captures this, so the SingleFlight must outlive every run it starts.
  net::post(pool, [this, job = std::move(job)]() mutable { run(std::move(job)); });
}

void SingleFlight::run(std::function<void()> job) {
  // A rerun repeats the job this run was started with; the job passed to a request that only
  // queued is discarded. For example, requests A then B while A runs means A runs twice.
  while (true) {
    try {
      job();
    } catch (const std::exception&) {
      // Each job reports its own failures; nothing may end the worker.
    }
    // queued_ is checked and running_ cleared under one lock, so any request after this sees
    // running_ false and posts a fresh run.
    std::lock_guard lock(mutex_);
    if (!queued_) {
      running_ = false;
      return;
    }
    queued_ = false;
  }
}

bool SingleFlight::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || queued_;
}

ToastWorker::ToastWorker(Show show, Log log, std::size_t capacity)
    : show_(std::move(show)), log_(std::move(log)), capacity_(capacity) {}

ToastWorker::~ToastWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ToastWorker::push(std::string title, std::vector<std::string> lines) {
  std::lock_guard lock(mutex_);
  // A full queue or a worker being destroyed drops the toast. The thread starts on the first
  // accepted push, under the lock.
  if (stopping_ || queue_.size() >= capacity_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::exception& e) {
      if (log_) log_(std::string("[cloud] notify failed: ") + e.what());
      return false;
    }
  }
  queue_.push_back(Toast{std::move(title), std::move(lines)});
  cv_.notify_one();
  return true;
}

void ToastWorker::loop() {
  while (true) {
    Toast toast;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over anything queued, and the destructor has already cleared the queue.
      if (stopping_) return;
      toast = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<std::string> error;
    try {
      error = show_ ? show_(toast.title, toast.lines) : std::nullopt;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Failures of show_, whether returned or thrown, are only logged.
    if (error && log_) log_("[cloud] notify failed: " + *error);
  }
}

}  // namespace zelto::cloud
