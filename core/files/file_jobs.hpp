#pragma once
// The file manager's copy and move jobs between the PC and a phone: the job
// records, and the one worker that runs the queued jobs in list order.
//
// The list itself, its commands and its page form belong to the shell; the
// worker sees it through JobHost and the phone through PhoneEngine.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/disk.hpp"
#include "core/files/phone_requests.hpp"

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

struct JobContext {
  std::shared_ptr<JobHost> host;
  std::shared_ptr<PhoneEngine> engine;
  Disk disk;  // the drive map the PC paths go through
  PhoneTimings timings;
};

// True when no entry has the qid any more or it is "cancelled".
bool job_cancelled(JobHost& host, std::uint64_t qid);

// Runs queued entries one at a time until none is left.
net::awaitable<void> job_worker(std::shared_ptr<const JobContext> ctx);

// Waits for a job's transfer: marks it as the entry's while it moves, counts
// it into the entry's progress on success. A transfer whose entry was
// cancelled before the id was stored is cancelled here. Throws zelto::Error
// with the transfer's error, or "已取消" when its outcome can no longer come.
net::awaitable<void> await_job_transfer(std::shared_ptr<const JobContext> ctx, std::uint64_t qid, std::string peer,
                                        StartedTransfer transfer, std::uint64_t size);

}  // namespace zelto::files
