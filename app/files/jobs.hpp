#pragma once
// The file manager's job list as the shell keeps it: adding a job (one entry
// per source path), cancelling and clearing entries, and sending the list to
// the file manager. The worker that carries entries out belongs to the file
// manager (Services::run_file_jobs).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/files/drive_map.hpp"

namespace zelto::app {

// The last non-empty piece of the path split at "/" and "\", else the text.
std::string job_entry_name(std::string_view path);

// The drive map PC paths go through: the file manager's, else C: is "/".
files::DriveMap pc_drives(const App& app);

// One entry in the page's form: {qid, name, dir, dest, mv, state, error,
// detail, waiting, done, total, filesDone, files}, a PC `dest` as its host
// path; `error` in the user's reading (user_text) with the system's text as
// `detail` (else null), `waiting` the place a running entry waits for (else
// null).
json::Value queue_item(const JobEntry& entry, const files::DriveMap& drives);
// The whole list in the page's form.
json::Value queue_items(App& app);

// Sends "queue" with the list to the file manager.
void emit_queue(App& app);

// Appends one entry per path, sends the list, and starts the worker when none
// runs. The PC side (the paths of an "up" job, else `dest`) are host paths;
// one that names no place throws zelto::Error "找不到这个位置" and queues nothing.
void queue_add(const std::shared_ptr<App>& app, const ipc::Job& job);
// Cancels a queued or running entry and stops its transfer on this PC's side
// and the peer's.
void queue_cancel(App& app, std::uint64_t qid);
// Removes finished entries: all of them, or the one with this qid.
void queue_clear(App& app, std::optional<std::uint64_t> qid);

// A fresh cancel flag for a new phone set-up; the running one's is raised.
std::shared_ptr<std::atomic<bool>> renew_setup_cancel(App& app);

}  // namespace zelto::app
