#pragma once
// The file manager's job list as the shell keeps it, for tests of the
// worker: entries added as queue_add adds them, the cancel of queue_cancel
// (state first, then the engine half for a stored transfer, then the running
// task), and counters of what the worker did.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/phone_files/file_jobs.hpp"
#include "core/util/error.hpp"

namespace zelto::test {

using files::Job;
using files::JobEntry;
using files::JobHost;
using files::PhoneEngine;

class Board final : public JobHost {
 public:
  explicit Board(std::shared_ptr<PhoneEngine> engine) : engine_(std::move(engine)) {}

  std::uint64_t add(const Job& job, const std::string& path) {
    std::lock_guard lock(mutex_);
    JobEntry e;
    e.job = job;
    e.path = path;
    e.name = files::job_name(path);
    e.qid = ++next_qid_;
    jobs_.push_back(e);
    return e.qid;
  }
  // As the shell's cancel: the state, the engine half for a stored transfer,
  // then the running task.
  void cancel(std::uint64_t qid) {
    std::optional<std::string> transfer;
    std::string peer;
    {
      std::lock_guard lock(mutex_);
      for (auto& e : jobs_) {
        if (e.qid != qid) continue;
        if (e.state == "queued" || e.state == "running") e.state = "cancelled";
        transfer = std::move(e.transfer);
        e.transfer.reset();
        peer = e.job.peer;
        break;
      }
    }
    if (transfer) engine_->cancel_transfer(peer, *transfer);
    running->cancel(qid);
  }
  JobEntry entry(std::uint64_t qid) {
    std::lock_guard lock(mutex_);
    for (auto& e : jobs_) {
      if (e.qid == qid) return e;
    }
    throw Error("no entry");
  }
  // Waits until the worker's changes make `ok` hold for the entry.
  bool wait_entry(std::uint64_t qid, const std::function<bool(const JobEntry&)>& ok,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (auto& e : jobs_) {
        if (e.qid == qid) return ok(e);
      }
      return false;
    });
  }
  std::set<std::string> job_ctl() {
    std::lock_guard lock(mutex_);
    return job_ctl_;
  }
  int emits() {
    std::lock_guard lock(mutex_);
    return emits_;
  }
  bool worker_flag() {
    std::lock_guard lock(mutex_);
    return worker_;
  }
  void set_worker(bool on) {
    std::lock_guard lock(mutex_);
    worker_ = on;
  }

  // The worker's running entry, as the shell shares it (a context takes it).
  std::shared_ptr<files::RunningJob> running = std::make_shared<files::RunningJob>();

  std::optional<JobEntry> take_next_job() override {
    std::lock_guard lock(mutex_);
    for (auto& e : jobs_) {
      if (e.state == "queued") {
        e.state = "running";
        return e;
      }
    }
    worker_ = false;
    return std::nullopt;
  }
  bool update_job(std::uint64_t qid, const std::function<void(JobEntry&)>& change) override {
    std::lock_guard lock(mutex_);
    for (auto& e : jobs_) {
      if (e.qid == qid) {
        change(e);
        changed_.notify_all();
        return true;
      }
    }
    return false;
  }
  void add_job_transfer(const std::string& id) override {
    std::lock_guard lock(mutex_);
    job_ctl_.insert(id);
  }
  void emit_queue() override {
    std::lock_guard lock(mutex_);
    ++emits_;
  }

 private:
  std::shared_ptr<PhoneEngine> engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<JobEntry> jobs_;
  std::uint64_t next_qid_ = 0;
  std::set<std::string> job_ctl_;
  bool worker_ = true;
  int emits_ = 0;
};

}  // namespace zelto::test
