#include "app/files/jobs.hpp"

#include "app/files/file_desk.hpp"
#include "core/engine/transfer.hpp"
#include "core/files/page_path.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/os_error.hpp"

namespace zelto::app {

std::string job_entry_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  if (end == 0) return std::string(path);
  std::size_t start = path.find_last_of("/\\", end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  return std::string(path.substr(start, end - start));
}

json::Value queue_item(const JobEntry& e, const files::DriveMap& drives) {
  json::Value v = json::Value::object();
  v["qid"] = e.qid;
  v["name"] = e.name;
  v["dir"] = e.job.dir;
  // A PC folder as the page named it; one no longer mapped as kept.
  v["dest"] = e.job.dest;
  if (e.job.dir != "up") {
    if (auto native = files::page_to_native(drives, e.job.dest)) v["dest"] = *native;
  }
  v["mv"] = e.job.mv;
  v["state"] = e.state;
  // The user's reading of a failure; the system's text is its detail.
  const UserText error = e.error ? user_text(*e.error) : UserText{};
  v["error"] = e.error ? json::Value(error.text) : json::Value(nullptr);
  v["detail"] = error.detail.empty() ? json::Value(nullptr) : json::Value(error.detail);
  v["waiting"] = e.waiting ? json::Value(*e.waiting) : json::Value(nullptr);
  v["done"] = e.bytes_done + e.bytes_current;
  v["total"] = e.total;
  v["filesDone"] = e.files_done;
  v["files"] = e.files;
  return v;
}

files::DriveMap pc_drives(const App& app) { return app.files ? app.files->disk.drives() : files::DriveMap(); }

namespace {

json::Value items_of(const std::deque<JobEntry>& jobs, const files::DriveMap& drives) {
  json::Value out = json::Value::array();
  for (const auto& e : jobs) out.push_back(queue_item(e, drives));
  return out;
}

}  // namespace

json::Value queue_items(App& app) {
  files::DriveMap drives = pc_drives(app);
  return app.jobs.with([&](const std::deque<JobEntry>& j) { return items_of(j, drives); });
}

void emit_queue(App& app) {
  files::DriveMap drives = pc_drives(app);
  // Built and handed over under the list's lock, so two emits cannot swap
  // their lists; emit only queues the frame and never waits.
  app.jobs.with([&](const std::deque<JobEntry>& j) { app.emit("queue", items_of(j, drives)); });
}

void queue_add(const std::shared_ptr<App>& app, const ipc::Job& job) {
  // The page names PC files by host paths, the worker by the drive form; a
  // path that names no place refuses the whole job before any of it is queued.
  files::DriveMap drives = pc_drives(*app);
  const bool up = job.dir == "up";
  std::vector<std::string> paths = up ? drive_forms(drives, job.paths) : job.paths;
  std::string dest = up ? job.dest : drive_form(drives, job.dest);
  app->jobs.with([&](std::deque<JobEntry>& jobs) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      JobEntry e;
      e.qid = ++app->next_qid;
      e.job = files::Job{job.dir, job.peer, paths, dest, job.mv};
      e.path = paths[i];
      e.name = job_entry_name(job.paths[i]);
      jobs.push_back(std::move(e));
    }
  });
  emit_queue(*app);
  if (!app->services.run_file_jobs) {
    app->services.run_file_jobs(app);  // reports the missing worker once
    return;
  }
  bool start = app->workers.with([](bool& running) {
    if (running) return false;
    running = true;
    return true;
  });
  if (start) app->services.run_file_jobs(app);
}

void queue_cancel(App& app, std::uint64_t qid) {
  struct Found {
    bool any = false;
    std::optional<std::string> transfer;
    std::string peer;
  };
  Found found = app.jobs.with([&](std::deque<JobEntry>& jobs) {
    for (auto& e : jobs) {
      if (e.qid != qid) continue;
      if (e.state == "queued" || e.state == "running") e.state = "cancelled";
      return Found{true, std::exchange(e.transfer, std::nullopt), e.job.peer};
    }
    return Found{};
  });
  if (!found.any) return;
  // Only the job's own phone hears of it: another one would learn a transfer
  // id that is not its own while the real one keeps going.
  if (found.transfer) cancel_transfer(*app.engine, found.peer, *found.transfer);
  // The worker does not wait for a phone that may never answer the job.
  app.running_job->cancel(qid);
  emit_queue(app);
}

void queue_clear(App& app, std::optional<std::uint64_t> qid) {
  app.jobs.with([&](std::deque<JobEntry>& jobs) {
    std::erase_if(jobs, [&](const JobEntry& e) {
      bool active = e.state == "queued" || e.state == "running";
      return !active && (!qid || e.qid == *qid);
    });
  });
  emit_queue(app);
}

std::shared_ptr<std::atomic<bool>> renew_setup_cancel(App& app) {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  auto old = app.setup_cancel.with([&](std::shared_ptr<std::atomic<bool>>& slot) { return std::exchange(slot, fresh); });
  if (old) *old = true;
  return fresh;
}

}  // namespace zelto::app
