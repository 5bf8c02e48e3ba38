#pragma once
// The file manager's copy and move jobs between the PC and a phone: the job
// records, and the one worker that runs the queued jobs in list order.
//
// The list itself, its commands and its page form belong to the shell; the
// worker sees it through JobHost and the phone through PhoneEngine.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files/disk.hpp"
#include "core/phone_files/phone_requests.hpp"
#include "core/rt/spawn.hpp"

namespace zelto::files {

// A request of the page: one entry per path.
struct Job {
  std::string dir;  // "up": PC to phone; anything else: phone to PC
  std::string peer;
  std::vector<std::string> paths;  // PC paths (page form) going up, phone paths going down
  std::string dest;                // a phone folder going up, a PC folder going down
  bool mv = false;

  bool operator==(const Job&) const = default;
};

struct JobEntry {
  Job job;
  std::string path;  // the one source this entry copies
  std::string name;
  std::optional<std::string> error;     // only with "failed"
  std::optional<std::string> transfer;  // the engine transfer moving now
  // The name of the PC place a running entry has waited for longer than
  // PhoneTimings::place_note (a folder on a mount that does not answer).
  std::optional<std::string> waiting;
  std::string state = "queued";         // "queued", "running", "done", "failed", "cancelled"
  std::uint64_t qid = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes_current = 0;
};

// The display name: the last non-empty piece of the path split at "/" and
// "\", else the whole path.
std::string job_name(const std::string& path);

// What the worker needs of the application's job list.
class JobHost {
 public:
  virtual ~JobHost() = default;
  // Under the list's lock: the first "queued" entry, set to "running" and
  // returned as a copy; when there is none, the worker flag is cleared while
  // the lock is still held, and none is returned (the worker then ends).
  virtual std::optional<JobEntry> take_next_job() = 0;
  // Runs `change` on the entry with this qid under the list's lock; false
  // when no entry has it.
  virtual bool update_job(std::uint64_t qid, const std::function<void(JobEntry&)>& change) = 0;
  // Marks a transfer id as a job's (its file events stay off the pages).
  virtual void add_job_transfer(const std::string& id) = 0;
  // Sends the list to the file manager's window.
  virtual void emit_queue() = 0;
};

// The entry the worker runs and the task that carries it out. A cancel of
// that entry ends the task at the wait it is in (a phone's answer, a
// transfer), so the worker goes on with the next entry at once instead of
// after the phone's answer or its time limit.
class RunningJob {
 public:
  // From now on a cancel of `qid` ends `task`.
  void start(std::uint64_t qid, rt::TaskHandle task);
  void finish(std::uint64_t qid);
  // Ends the task when `qid` is the entry running. Any thread.
  void cancel(std::uint64_t qid);

 private:
  std::mutex m_;
  std::optional<std::uint64_t> qid_;
  rt::TaskHandle task_;
};

struct JobContext {
  std::shared_ptr<JobHost> host;
  std::shared_ptr<PhoneEngine> engine;
  Disk disk;  // the drive map the PC paths go through, and their places
  PhoneTimings timings;
  // Shared with whoever cancels entries.
  std::shared_ptr<RunningJob> running = std::make_shared<RunningJob>();
  // Whether what a job leaves behind is removed off the engine thread, on the
  // outside pool of the runtime the worker runs on, in its folder's place
  // (false: on the engine thread, for tests that look at once).
  bool remove_outside = false;
};

// True when no entry has the qid any more or it is "cancelled".
bool job_cancelled(JobHost& host, std::uint64_t qid);

// Runs queued entries one at a time until none is left, each as a task of
// its own that a cancel of the entry ends (see RunningJob).
net::awaitable<void> job_worker(std::shared_ptr<const JobContext> ctx);

// Right after a job's transfer started, with no wait in between (a cancel
// ends the job's task at its next wait, and the transfer would go on without
// it): marks the transfer as the entry's, or cancels it when the entry was
// cancelled before the id was known. An empty id (a failed start) is left.
void claim_job_transfer(const JobContext& ctx, std::uint64_t qid, const std::string& peer, const std::string& id);

// Waits for a claimed transfer and counts it into the entry's progress on
// success. A transfer the phone leaves unanswered for `transfer_answer`
// (PHONE_SILENT), or that then moves no byte for a whole `transfer_stall`
// (TRANSFER_STALLED), is cancelled here. Throws zelto::Error with the
// transfer's error, or "已取消" when its outcome can no longer come.
net::awaitable<void> await_job_transfer(std::shared_ptr<const JobContext> ctx, std::uint64_t qid, std::string peer,
                                        StartedTransfer transfer, std::uint64_t size);

// A download's temporary name: hidden, and never a name a phone's file gets
// by chance. A file arrives under it and takes its final name only whole.
std::string partial_download_name();
// Gives a downloaded file its final name: `name` in `folder`, else the first
// free " (k)" name; never replaces an existing entry. The final host path;
// throws zelto::Error with io_error_text.
std::string place_download(const Disk& disk, const std::string& partial, const std::string& folder,
                           const std::string& name);

}  // namespace zelto::files
