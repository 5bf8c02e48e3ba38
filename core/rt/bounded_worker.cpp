/*
 * Decides under `mutex_` what a call queues, drops or reports, then runs the `dropped` callbacks
 * and `report` only after the lock is released. `loop` takes jobs from the front of `queue_` and
 * runs each with the lock released, with `running_` set so `pending()` counts it. `report_at_`
 * holds the instant of the delayed drop line: `post` sets it from `CountedLine::add`, and
 * whichever of `post` or `loop` first sees it due clears it and calls `due()`. `stop` acts only on
 * its first call; a second call only interrupts and joins again.
 */
#include "core/rt/bounded_worker.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include "core/rt/spawn.hpp"

namespace zelto::rt {

using Clock = std::chrono::steady_clock;

BoundedWorker::BoundedWorker(Options options) : options_(std::move(options)), drops_(options_.report_period) {}

BoundedWorker::~BoundedWorker() { stop(); }

void BoundedWorker::post(Job job) {
  std::vector<Job> dropped;
  std::uint64_t report_now = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped.push_back(std::move(job));
    } else {
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          // No thread now: the job is dropped and counted; the next post tries again.
        }
      }
      queue_.push_back(std::move(job));
      // With no thread, room is 0, so the job just pushed is dropped too. With capacity 32 and 33
      // waiting, only the oldest goes.
      const std::size_t room = thread_.joinable() ? options_.capacity : 0;
      while (queue_.size() > room) {
        dropped.push_back(std::move(queue_.front()));
        queue_.pop_front();
        CountedLine::Step step = drops_.add(Clock::now());
        report_now += step.report_now;
        if (step.report_at) report_at_ = step.report_at;
      }
      // A later line that fell due while the thread was busy with a job.
      if (report_at_ && Clock::now() >= *report_at_) {
        report_at_.reset();
        report_now += drops_.due(Clock::now());
      }
      cv_.notify_one();
    }
  }
  // Outside the lock, because a callback that posts again would otherwise lock `mutex_` twice.
  for (Job& j : dropped)
    if (j.dropped) j.dropped();
  if (report_now > 0 && options_.report) options_.report(report_now);
}

void BoundedWorker::stop() {
  std::deque<Job> dropped;
  std::uint64_t unreported = 0;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      dropped.swap(queue_);
      unreported = drops_.take();
      report_at_.reset();
    }
  }
  cv_.notify_all();
  for (Job& j : dropped)
    if (j.dropped) j.dropped();
  if (unreported > 0 && options_.report) options_.report(unreported);
  if (options_.interrupt) options_.interrupt();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the last job ended the worker's owner
    else
      thread_.join();
  }
}

std::size_t BoundedWorker::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + (running_ ? 1 : 0);
}

void BoundedWorker::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    auto ready = [this] {
      return stopping_ || !queue_.empty() || (report_at_ && Clock::now() >= *report_at_);
    };
    if (report_at_) {
      const auto at = *report_at_;
      // Waking at the planned instant writes the delayed line even when no job arrives.
      cv_.wait_until(lock, at, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (stopping_) return;
    // The due line is written before the next job; the continue then checks the queue again.
    if (report_at_ && Clock::now() >= *report_at_) {
      report_at_.reset();
      const std::uint64_t n = drops_.due(Clock::now());
      if (n > 0 && options_.report) {
        lock.unlock();
        options_.report(n);
        lock.lock();
      }
      continue;
    }
    // A wake is possible with nothing queued, for example after `post` cleared `report_at_` first.
    if (queue_.empty()) continue;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      if (job.run) job.run();
    } catch (const std::exception& e) {
      report_panic("[panic] " + options_.name + ": " + e.what());
    } catch (...) {
      report_panic("[panic] " + options_.name + ": unknown exception");
    }
    job = Job{};  // what the job holds goes before the next one starts
    lock.lock();
    running_ = false;
  }
}

}  // namespace zelto::rt
