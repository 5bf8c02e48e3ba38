#include "app/files/file_commands.hpp"

#include "app/app.hpp"
#include "app/desktop/windows.hpp"
#include "app/files/jobs.hpp"
#include "app/files/os_files.hpp"
#include "app/ui_thread.hpp"
#include "core/files/local_ops.hpp"
#include "core/files/page_path.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/outside_places.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

json::Value local_places(const FileDesk& desk) {
  const files::DriveMap& map = desk.disk.drives();
  json::Value places = json::Value::array();
  // Each place is asked on its own: one that does not answer is listed as
  // such, and the others are not held up by it.
  for (const KnownPlace& p : known_places(*desk.folders, desk.disk, desk.outside, desk.place_answer)) {
    json::Value place{{"name", p.name}, {"path", host_form(map, p.path)}};
    if (!p.answered) place["unreachable"] = true;
    places.push_back(std::move(place));
  }
  // The letter stays beside its folder: favourites stored in the drive form
  // are brought over with it.
  std::vector<std::pair<char, std::string>> mapped(map.drives().begin(), map.drives().end());
  std::vector<std::string> folders;
  for (const auto& [letter, folder] : mapped) folders.push_back(folder);
  std::vector<FolderAnswer> answers = ask_folders(desk.outside, desk.disk, folders, desk.place_answer);
  json::Value drives = json::Value::array();
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (answers[i].answered && !answers[i].folder) continue;
    json::Value drive{{"name", std::string{mapped[i].first, ':'}}, {"path", mapped[i].second}};
    if (!answers[i].answered) drive["unreachable"] = true;
    drives.push_back(std::move(drive));
  }
  std::string home = map.to_native(files::home_place(map)).value_or("");
  return {{"home", home}, {"places", places}, {"drives", drives}};
}

void local_delete(FileDesk& desk, const std::vector<std::string>& paths) {
  std::vector<std::string> natives;
  for (const auto& p : paths) natives.push_back(checked_host_path(desk.disk.drives(), p));
  if (auto failure = recycle_delete(*desk.trash, natives)) throw UserError(recycle_failure_user_text(*failure));
}

namespace {

// The host path of a path the page gave, or none when it names no place.
std::optional<std::string> known_host_path(const FileDesk& desk, const std::string& path) {
  std::optional<std::string> page = files::native_to_page(desk.disk.drives(), path);
  if (!page) return std::nullopt;
  return files::page_to_native(desk.disk.drives(), *page);
}

}  // namespace

void local_open(FileDesk& desk, const std::string& path) {
  if (auto native = known_host_path(desk, path)) desk.opener->open_with_shell(*native);
}

void local_reveal(FileDesk& desk, const std::string& path) {
  if (auto native = known_host_path(desk, path)) desk.opener->reveal(*native);
}

json::Value local_list(const FileDesk& desk, const std::string& path) {
  json::Value out = files::local_list(desk.disk, drive_form(desk.disk.drives(), path));
  out["path"] = path;
  return out;
}

void local_paste(const FileDesk& desk, const std::vector<std::string>& paths, const std::string& dir, bool mv) {
  const files::DriveMap& map = desk.disk.drives();
  files::local_paste(desk.disk, drive_forms(map, paths), drive_form(map, dir), mv);
}

void local_rename(const FileDesk& desk, const std::string& path, const std::string& to) {
  const files::DriveMap& map = desk.disk.drives();
  files::local_rename(desk.disk, drive_form(map, path), drive_form(map, to));
}

void local_mkdir(const FileDesk& desk, const std::string& path) {
  files::local_mkdir(desk.disk, drive_form(desk.disk.drives(), path));
}

std::vector<std::string> staged_host_paths(const files::DriveMap& drives, std::vector<std::string> staged) {
  // The staging folder may lie outside every drive: its host path is given then.
  for (auto& p : staged) {
    if (auto native = files::page_to_native(drives, p)) p = *native;
  }
  return staged;
}

namespace {

// The worker's view of the application's job list. The worker's tasks may
// be destroyed with the runtime, after App: it reaches App through the link,
// one step at a time, and holds none of it.
class AppJobs final : public files::JobHost {
 public:
  explicit AppJobs(AppLink app) : app_(std::move(app)) {}

  std::optional<JobEntry> take_next_job() override {
    std::optional<std::optional<JobEntry>> next = app_.get([](App& a) {
      return a.jobs.with([&](std::deque<JobEntry>& jobs) -> std::optional<JobEntry> {
        for (auto& e : jobs) {
          if (e.state != "queued") continue;
          e.state = "running";
          return e;
        }
        // Cleared under the list's lock: an entry added now is either seen by
        // this worker or starts a new one.
        a.workers.set(false);
        return std::nullopt;
      });
    });
    return next.value_or(std::nullopt);
  }
  bool update_job(std::uint64_t qid, const std::function<void(JobEntry&)>& change) override {
    std::optional<bool> found = app_.get([&](App& a) {
      return a.jobs.with([&](std::deque<JobEntry>& jobs) {
        for (auto& e : jobs) {
          if (e.qid != qid) continue;
          change(e);
          return true;
        }
        return false;
      });
    });
    return found.value_or(false);
  }
  void add_job_transfer(const std::string& id) override {
    app_.run([&](App& a) { a.job_ctl.with([&](std::set<std::string>& ids) { ids.insert(id); }); });
  }
  void emit_queue() override {
    app_.run([](App& a) { app::emit_queue(a); });
  }

 private:
  AppLink app_;
};

}  // namespace

net::awaitable<std::vector<std::string>> stage_phone(std::shared_ptr<FileDesk> desk,
                                                     std::shared_ptr<files::PhoneEngine> engine, std::string peer,
                                                     std::vector<ipc::PhoneFile> list) {
  std::vector<files::PhoneFileRef> refs;
  for (const auto& f : list) refs.push_back({f.path, f.size, f.mtime});
  std::vector<std::string> staged = co_await files::stage_phone(std::move(engine), desk->staged, desk->staging,
                                                                desk->disk.drives(), std::move(peer), std::move(refs));
  co_return staged_host_paths(desk->disk.drives(), std::move(staged));
}

net::awaitable<json::Value> clip_files(std::shared_ptr<platform::UiLoop> ui,
                                       std::shared_ptr<platform::WindowShell> windows, std::shared_ptr<FileDesk> desk,
                                       std::optional<ports::ClipboardHandle> clipboard, std::uint64_t since) {
  if (windows) {
    // A page's own copy holds no files; whose copy it is, the toolkit of the
    // UI thread knows.
    auto owned = [windows] { return windows->owns_clipboard(); };
    const bool own = co_await run_on_main_thread(std::move(ui), std::move(owned));
    if (own) co_return nullptr;
  }
  auto read = [desk, clipboard = std::move(clipboard), since] {
    return os_clip_files(clipboard, desk->disk.drives(), since, host_name());
  };
  const rt::Place clipboard_owner = rt::places::clipboard();
  json::Value paths = co_await rt::run_outside(clipboard_owner, std::move(read));
  co_return paths;
}

void run_file_jobs(std::shared_ptr<App> app) {
  auto ctx = std::make_shared<files::JobContext>();
  ctx->engine = files::engine_phone_access(app->engine);
  if (app->files) {
    ctx->disk = app->files->disk;
    ctx->timings = app->files->phone_timings;
  }
  ctx->host = std::make_shared<AppJobs>(AppLink(*app));
  ctx->remove_outside = true;
  ctx->running = app->running_job;
  std::shared_ptr<const files::JobContext> job_ctx = ctx;
  rt::spawn(app->runtime.executor(), files::job_worker(std::move(job_ctx)), "file jobs");
}

void wire_file_services(App& app) {
  app.services.run_file_jobs = [](std::shared_ptr<App> a) { run_file_jobs(std::move(a)); };
  // Staged starts empty with every run.
  app.services.register_staged = [](App& a) {
    if (a.files) a.files->staged = std::make_shared<files::Staged>();
  };
}

void register_file_commands(App& app) {
  App* a = &app;  // the UI thread's and the runtime's handlers: both stop before App goes
  const AppLink link(app);  // what runs on the outside pool
  ipc::Dispatcher& d = *app.dispatcher;
  d.async("open_files", [a] { return run_on_main_thread(a->desktop.ui, [a] { show_files_window(*a); }); });
  std::shared_ptr<FileDesk> desk = app.files;
  if (!desk) return;
  auto phones = [a] { return files::engine_phone_access(a->engine); };

  // Every command on the user's folders waits on the outside pool for the
  // place its path lies on: a mount that stops answering holds only the
  // commands that asked it. A listing that gets no answer in time says so;
  // a change is waited for to its end, since it may still be made.
  auto at = [desk](const std::string& path) { return desk->disk.place_of(path); };
  auto first = [desk](const std::vector<std::string>& paths) {
    return desk->disk.place_of(paths.empty() ? std::string("/") : paths.front());
  };
  d.outside("local_list", at, [desk](std::string path) { return local_list(*desk, path); }, desk->list_answer);
  // Pasting waits on the folder it writes to.
  d.outside("local_paste", [at](const std::vector<std::string>&, const std::string& dir, bool) { return at(dir); },
            [desk](std::vector<std::string> paths, std::string dir, bool mv) { local_paste(*desk, paths, dir, mv); });
  d.outside("local_delete", first, [desk](std::vector<std::string> paths) { local_delete(*desk, paths); });
  d.outside("local_rename", [at](const std::string& path, const std::string&) { return at(path); },
            [desk](std::string path, std::string to) { local_rename(*desk, path, to); });
  d.outside("local_mkdir", at, [desk](std::string path) { local_mkdir(*desk, path); });
  // Asks each place on its own place's share (local_places): this job only waits for their answers.
  d.outside("local_places", rt::Place{"places", "位置"}, [desk] { return local_places(*desk); });
  d.sync("local_open", [desk](std::string path) { local_open(*desk, path); });
  // The file manager's answer may take a moment, or never come: a refusal
  // of the pool or its silence is told like any other operation's.
  d.outside("local_reveal", rt::places::file_manager(), [desk](std::string path) { local_reveal(*desk, path); },
            desk->reveal_answer);

  d.async("phone_list", [desk, phones](std::string peer, std::string path) {
    return files::phone_list(phones(), desk->phone_timings, std::move(peer), std::move(path));
  });
  d.async("phone_fs", [desk, phones](std::string peer, std::string op, json::Value args) {
    return files::phone_fs(phones(), desk->phone_timings, std::move(peer), std::move(op), std::move(args));
  });
  d.async("phone_thumb", [desk, phones](std::string peer, std::string path, std::uint32_t px) {
    return files::phone_thumb(phones(), desk->phone_timings, std::move(peer), std::move(path), px);
  });
  d.async("phone_open", [desk, phones](std::string peer, std::string path) {
    std::shared_ptr<platform::Opener> opener = desk->opener;
    return files::phone_open(phones(), desk->opened, std::move(peer), std::move(path),
                             [opener](const std::string& native) { opener->open_with_shell(native); });
  });
  auto clipboard_of = [](App& live) -> std::optional<ports::ClipboardHandle> {
    if (!live.clip) return std::nullopt;
    return live.clip->clipboard.with([](std::optional<ports::ClipboardHandle>& h) { return h; });
  };
  auto clipboard = [a, clipboard_of] { return clipboard_of(*a); };
  d.async("os_drag", [desk, a](const ipc::Caller& caller, std::vector<std::string> paths) {
    std::vector<std::string> uris = file_uris_of(desk->disk.drives(), paths);
    return os_drag(a->desktop.ui, a->desktop.windows, caller, std::move(uris));
  });
  // Writing the list waits on the clipboard's side, not on the files.
  d.outside("os_copy", rt::places::clipboard(), [desk, link, clipboard_of](std::vector<std::string> paths) {
    return os_copy(link.get(clipboard_of).value_or(std::nullopt), desk->disk.drives(), paths);
  });
  // The clipboard's owner, another program, may take seconds to answer.
  d.async("os_clip_files", [desk, a, clipboard](std::uint32_t since) {
    return clip_files(a->desktop.ui, a->desktop.windows, desk, clipboard(), since);
  });
  d.async("stage_phone", [desk, phones](std::string peer, std::vector<ipc::PhoneFile> list) {
    return stage_phone(desk, phones(), std::move(peer), std::move(list));
  });
}

}  // namespace zelto::app
