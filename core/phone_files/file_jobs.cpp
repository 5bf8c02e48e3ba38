#include "core/phone_files/file_jobs.hpp"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <type_traits>

#include "core/crypto/bytes.hpp"
#include "core/files/local_ops.hpp"
#include "core/files/page_path.hpp"
#include "core/files/tree_ops.hpp"
#include "core/files/validate_path.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/timeout.hpp"
#include "core/util/error.hpp"

namespace zelto::files {

std::string job_name(const std::string& path) {
  std::vector<std::string> parts = split_components(path);
  return parts.empty() ? path : parts.back();
}

void RunningJob::start(std::uint64_t qid, rt::TaskHandle task) {
  std::lock_guard lock(m_);
  qid_ = qid;
  task_ = std::move(task);
}

void RunningJob::finish(std::uint64_t qid) {
  std::lock_guard lock(m_);
  if (qid_ != qid) return;
  qid_.reset();
  task_ = rt::TaskHandle();
}

void RunningJob::cancel(std::uint64_t qid) {
  rt::TaskHandle task;
  {
    std::lock_guard lock(m_);
    if (qid_ != qid) return;
    task = task_;
  }
  task.abort();
}

std::string partial_download_name() { return ".kelvornad-" + crypto::random_hex_id() + ".part"; }

std::string place_download(const Disk& disk, const std::string& partial, const std::string& folder,
                           const std::string& name) {
  for (unsigned long long k = 0;; ++k) {
    std::string target = native_join(folder, k == 0 ? name : numbered_name(name, k));
    int e = disk.rename(partial, target, true);
    if (e == 0) return target;
    if (e != EEXIST) throw Error(io_error_text(e));
  }
}

bool job_cancelled(JobHost& host, std::uint64_t qid) {
  bool cancelled = true;
  host.update_job(qid, [&](JobEntry& e) { cancelled = e.state == "cancelled"; });
  return cancelled;
}

namespace {

using Ctx = std::shared_ptr<const JobContext>;

void set_size(JobHost& host, std::uint64_t qid, std::uint64_t total, std::uint64_t files) {
  host.update_job(qid, [&](JobEntry& e) {
    e.total = total;
    e.files = files;
  });
}

// Shows the entry waiting for a place, or no longer (none).
void set_waiting(JobHost& host, std::uint64_t qid, std::optional<std::string> place) {
  host.update_job(qid, [&](JobEntry& e) { e.waiting = std::move(place); });
  host.emit_queue();
}

// A step's note of the place it waits for: shown once the step has waited
// PhoneTimings::place_note, taken away when it ends. Both sides run on the
// worker's executor.
struct PlaceNote {
  bool ended = false;
  bool shown = false;
};

net::awaitable<void> note_after(Ctx ctx, std::uint64_t qid, std::string place, std::shared_ptr<PlaceNote> note) {
  co_await rt::sleep_for(ctx->timings.place_note);
  if (note->ended) co_return;
  note->shown = true;
  set_waiting(*ctx->host, qid, std::move(place));
}

// Runs fn for `place` on the outside pool (rt::run_outside); a step that
// takes longer than a moment shows the entry waiting for that place (a
// folder on a mount that does not answer) until it ends, however it ends.
template <typename F, typename R = std::invoke_result_t<F&>>
net::awaitable<R> on_place(Ctx ctx, std::uint64_t qid, rt::Place place, F fn) {
  auto note = std::make_shared<PlaceNote>();
  rt::TaskHandle noting =
      rt::spawn(co_await net::this_coro::executor, note_after(ctx, qid, place.name, note), "job place note");
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await rt::run_outside(std::move(place), std::move(fn));
      result.emplace(true);
    } else {
      R value = co_await rt::run_outside(std::move(place), std::move(fn));
      result.emplace(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  note->ended = true;
  noting.abort();
  if (note->shown) set_waiting(*ctx->host, qid, std::nullopt);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Where work on a PC path the page named waits: the place of its folder
// (found without asking the disk); the root's for a path that names none.
rt::Place place_of_page(const Disk& disk, const std::string& path) {
  try {
    return disk.place_of(disk.native(page_win_path(disk.drives(), path)));
  } catch (const std::exception&) {
    return disk.place_of("/");
  }
}

// A PC source as the upload sees it.
struct PcSource {
  std::string native;
  std::optional<std::string> name;  // none for a drive root
  bool folder = false;
  std::uint64_t size = 0;
};

PcSource inspect_pc_source(const Disk& disk, const std::string& path) {
  WinPath wire = page_win_path(disk.drives(), path);
  PcSource src;
  src.native = disk.native(wire);
  src.name = wire.name();
  struct stat st;
  if (int e = disk.lstat(src.native, st)) throw Error(io_error_text(e));
  // A link, also to a folder, is sent as what it is not: a folder.
  src.folder = S_ISDIR(st.st_mode);
  src.size = static_cast<std::uint64_t>(st.st_size);
  return src;
}

struct PcWalk {
  std::vector<WalkedFile> files;
  std::vector<std::string> folders;
};

// The first name of the " (k)" rule that is not among `taken`.
std::string free_name(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.count(name)) return name;
  for (unsigned long long k = 1;; ++k) {
    std::string candidate = numbered_name(name, k);
    if (!taken.count(candidate)) return candidate;
  }
}

std::string parent_of(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

net::awaitable<void> phone_mkdir(Ctx ctx, std::string peer, std::string path) {
  json::Value args{{"path", path}};
  co_await ctx->engine->fs_request(std::move(peer), "mkdir", std::move(args), ctx->timings.mkdir);
}

// Sends one PC file into a phone folder and waits for it.
net::awaitable<void> send_one(Ctx ctx, std::uint64_t qid, std::string peer, std::string native, std::string phone_dir,
                              std::uint64_t size) {
  StartedTransfer t = co_await ctx->engine->send_file(peer, std::move(native), std::move(phone_dir));
  claim_job_transfer(*ctx, qid, peer, t.id);
  co_await await_job_transfer(ctx, qid, std::move(peer), std::move(t), size);
}

// A download's temporary file, removed unless it took its final name:
// however the download ends (failure, cancel, time limit), nothing of it
// stays in the destination.
struct PartialFile {
  std::string path;
  // The folder's place on the outside pool (none: removed on the engine
  // thread). It holds the pool's shared state, not the pool: the frame that
  // holds this may be destroyed with its runtime, and a removal handed over
  // after the pool has closed is dropped, never run on what is gone.
  std::optional<rt::Executor> remover;
  bool placed = false;
  ~PartialFile() {
    if (placed) return;
    if (!remover) {
      ::unlink(path.c_str());
      return;
    }
    // On the folder's side: the engine thread never waits on a folder.
    net::post(*remover, [path = path] { ::unlink(path.c_str()); });
  }
};

// Pulls one phone file into a host folder under `name` (or the first free
// " (k)" name) and waits for it. The engine dates the copy with the time the
// phone answers the pull with, so renaming it into place keeps that date.
net::awaitable<void> pull_one(Ctx ctx, std::uint64_t qid, std::string peer, std::string phone_path, std::string folder,
                              std::string name, std::uint64_t size) {
  PartialFile partial{native_join(folder, partial_download_name()), std::nullopt};
  if (ctx->remove_outside) {
    // The pool of the runtime this task runs on, found while it runs.
    const rt::Executor here = co_await net::this_coro::executor;
    partial.remover = rt::detail::outside_work_of(here).executor(ctx->disk.place_of(partial.path).key);
  }
  StartedTransfer t = co_await ctx->engine->pull_file(peer, std::move(phone_path), partial.path);
  claim_job_transfer(*ctx, qid, peer, t.id);
  co_await await_job_transfer(ctx, qid, std::move(peer), std::move(t), size);
  auto place = [ctx, from = partial.path, folder, name] { return place_download(ctx->disk, from, folder, name); };
  const rt::Place at = ctx->disk.place_of(folder);
  co_await on_place(ctx, qid, at, std::move(place));
  partial.placed = true;
}

net::awaitable<void> copy_up(Ctx ctx, std::uint64_t qid, Job job, std::string path) {
  JobHost& host = *ctx->host;
  const rt::Place source_place = place_of_page(ctx->disk, path);
  auto inspect = [ctx, path] { return inspect_pc_source(ctx->disk, path); };
  PcSource src = co_await on_place(ctx, qid, source_place, std::move(inspect));
  if (!src.folder) {
    set_size(host, qid, src.size, 1);
    co_await send_one(ctx, qid, job.peer, src.native, job.dest, src.size);
    co_return;
  }
  auto walk = [ctx, root = src.native] {
    PcWalk w;
    local_walk(ctx->disk, root, "", w.files, w.folders);
    return w;
  };
  PcWalk w = co_await on_place(ctx, qid, source_place, std::move(walk));
  std::uint64_t total = 0;
  for (const auto& f : w.files) total += f.size;
  set_size(host, qid, total, w.files.size());
  host.emit_queue();

  std::vector<json::Value> listing =
      co_await paged_phone_list(ctx->engine, job.peer, job.dest, "list", ctx->timings.list_page, ctx->timings.listing);
  std::set<std::string> taken;
  for (const auto& e : listing) {
    if (!e.is_object()) continue;
    auto n = e.find("n");
    if (n != e.end() && n->is_string()) taken.insert(n->get<std::string>());
  }
  const std::string target = phone_join(job.dest, free_name(src.name.value_or("folder"), taken));
  co_await phone_mkdir(ctx, job.peer, target);
  for (const auto& folder : w.folders) {
    if (job_cancelled(host, qid)) co_return;
    co_await phone_mkdir(ctx, job.peer, phone_join(target, folder));
  }
  for (const auto& f : w.files) {
    if (job_cancelled(host, qid)) co_return;
    std::string parent = parent_of(f.rel);
    std::string phone_dir = parent.empty() ? target : phone_join(target, parent);
    std::optional<std::string> error;
    try {
      co_await send_one(ctx, qid, job.peer, f.path, std::move(phone_dir), f.size);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) throw Error(f.rel + "：" + *error);
  }
}

// Where a download lands: a free name in the PC folder.
std::string free_local_target(const Disk& disk, const std::string& dest, const std::string& name) {
  return disk.native(unique_local_path(disk, page_win_path(disk.drives(), dest), name));
}

// The host folder of a PC folder the page named.
std::string local_folder(const Disk& disk, const std::string& dest) {
  return disk.native(page_win_path(disk.drives(), dest));
}

// Creates the download's folder and the phone's sub-folders inside it. Only
// sub-folders whose every piece is a plain name are made; failures of
// sub-folders are left to the files inside them.
std::string make_download_folders(const Disk& disk, const std::string& dest, const std::string& name,
                                  const std::vector<std::string>& subfolders) {
  std::string target = free_local_target(disk, dest, name);
  try {
    make_dirs(disk, target);
  } catch (const std::system_error& e) {
    throw Error(io_error_text(e));
  }
  for (const auto& p : subfolders) {
    auto pieces = plain_pieces(p);
    if (!pieces) continue;
    std::string path = target;
    for (const auto& piece : *pieces) path = native_join(path, piece);
    try {
      make_dirs(disk, path);
    } catch (const std::system_error&) {
    }
  }
  return target;
}

net::awaitable<void> copy_down(Ctx ctx, std::uint64_t qid, Job job, std::string source) {
  JobHost& host = *ctx->host;
  std::string trimmed = source;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = local_name_of(trimmed);
  const std::string wanted = phone_last_piece(trimmed).value_or("");
  std::size_t slash = trimmed.rfind('/');
  std::string parent = slash == std::string::npos || slash == 0 ? "/" : trimmed.substr(0, slash);

  std::vector<json::Value> listing =
      co_await paged_phone_list(ctx->engine, job.peer, parent, "list", ctx->timings.list_page, ctx->timings.listing);
  const json::Value* found = nullptr;
  for (const auto& e : listing) {
    if (!e.is_object()) continue;
    auto n = e.find("n");
    if (n != e.end() && n->is_string() && n->get<std::string>() == wanted) {
      found = &e;
      break;
    }
  }
  const bool folder = found && found->contains("d") && (*found)["d"].is_boolean() && (*found)["d"].get<bool>();
  if (!folder) {
    std::uint64_t size = 0;
    if (found && found->contains("s") && (*found)["s"].is_number_unsigned()) size = (*found)["s"].get<std::uint64_t>();
    set_size(host, qid, size, 1);
    auto where = [ctx, dest = job.dest] { return local_folder(ctx->disk, dest); };
    const rt::Place at = place_of_page(ctx->disk, job.dest);
    std::string folder = co_await on_place(ctx, qid, at, std::move(where));
    co_await pull_one(ctx, qid, job.peer, trimmed, std::move(folder), name, size);
    co_return;
  }

  std::vector<json::Value> walk =
      co_await paged_phone_list(ctx->engine, job.peer, trimmed, "walk", ctx->timings.list_page, ctx->timings.listing);
  const json::Value entries(walk);
  std::vector<PhoneWalkFile> files = walk_file_entries(entries);
  std::vector<std::string> subfolders;
  for (const auto& e : walk) {
    if (!e.is_object()) continue;
    auto d = e.find("d");
    auto p = e.find("p");
    if (d != e.end() && d->is_boolean() && d->get<bool>() && p != e.end() && p->is_string()) {
      subfolders.push_back(p->get<std::string>());
    }
  }
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.s.value_or(0);
  set_size(host, qid, total, files.size());
  host.emit_queue();

  auto make = [ctx, dest = job.dest, name, subfolders] {
    return make_download_folders(ctx->disk, dest, name, subfolders);
  };
  const rt::Place at = place_of_page(ctx->disk, job.dest);
  std::string target = co_await on_place(ctx, qid, at, std::move(make));
  for (const auto& f : files) {
    if (job_cancelled(host, qid)) co_return;
    // A phone names the pieces; none may lead out of the download's folder.
    auto pieces = plain_pieces(f.p);
    if (!pieces) throw Error(shown_name(f.p) + "：路径无效");
    std::string folder = target;
    for (std::size_t i = 0; i + 1 < pieces->size(); ++i) folder = native_join(folder, (*pieces)[i]);
    std::optional<std::string> error;
    try {
      co_await pull_one(ctx, qid, job.peer, phone_join(trimmed, f.p), std::move(folder), pieces->back(),
                        f.s.value_or(0));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) throw Error(shown_name(f.p) + "：" + *error);
  }
}

void remove_pc_source(const Disk& disk, const std::string& path) {
  std::string native = disk.native(page_win_path(disk.drives(), path));
  try {
    // Links inside a moved folder are removed as links, never followed.
    remove_tree(disk, native);
  } catch (const std::system_error& e) {
    throw Error(io_error_text(e));
  }
}

net::awaitable<void> delete_source(Ctx ctx, std::uint64_t qid, Job job, std::string path) {
  if (job.dir == "up") {
    auto remove = [ctx, path] { remove_pc_source(ctx->disk, path); };
    const rt::Place at = place_of_page(ctx->disk, path);
    co_await on_place(ctx, qid, at, std::move(remove));
    co_return;
  }
  json::Value args{{"paths", json::Value::array({path})}};
  co_await ctx->engine->fs_request(job.peer, "delete", std::move(args), ctx->timings.long_op);
}

// Runs one entry's copy and, for a move, the deletion of its source; the
// error text of a failure, or none.
net::awaitable<std::optional<std::string>> run_entry(Ctx ctx, JobEntry entry) {
  std::optional<std::string> error;
  try {
    if (entry.job.dir == "up") {
      co_await copy_up(ctx, entry.qid, entry.job, entry.path);
    } else {
      co_await copy_down(ctx, entry.qid, entry.job, entry.path);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error || !entry.job.mv || job_cancelled(*ctx->host, entry.qid)) co_return error;
  try {
    co_await delete_source(ctx, entry.qid, entry.job, entry.path);
  } catch (const std::exception& e) {
    error = std::string("已复制，但删除原文件失败：") + e.what();
  }
  co_return error;
}

}  // namespace

namespace {

// The transfer's outcome; none when it can no longer come. A transfer the
// phone leaves unanswered, or that then stops moving, is cancelled here and
// fails.
net::awaitable<std::optional<TransferOutcome>> wait_outcome(Ctx ctx, std::string peer, StartedTransfer t) {
  std::chrono::milliseconds window = ctx->timings.transfer_answer;
  bool answered = false;
  std::uint64_t moved = 0;
  for (;;) {
    rt::TimedRecv<TransferOutcome> got = co_await t.outcome.recv_for(window);
    if (got.has_value()) co_return std::move(got.value);
    if (got.is_closed()) co_return std::nullopt;
    const bool now_answered = t.activity->answered;
    const std::uint64_t now_moved = t.activity->moved;
    if (!now_answered || (answered && now_moved == moved)) {
      ctx->engine->cancel_transfer(peer, t.id);
      co_return TransferOutcome::failure(now_answered ? TRANSFER_STALLED : PHONE_SILENT);
    }
    answered = true;
    moved = now_moved;
    window = ctx->timings.transfer_stall;
  }
}

// Carries out one entry and hands its result to the worker.
net::awaitable<void> run_entry_task(Ctx ctx, JobEntry entry, rt::OneShotSender<std::optional<std::string>> done) {
  std::optional<std::string> error = co_await run_entry(ctx, std::move(entry));
  done.send(std::move(error));
}

}  // namespace

void claim_job_transfer(const JobContext& ctx, std::uint64_t qid, const std::string& peer, const std::string& id) {
  if (id.empty()) return;
  JobHost& host = *ctx.host;
  host.add_job_transfer(id);
  bool cancelled = true;
  host.update_job(qid, [&](JobEntry& e) {
    cancelled = e.state == "cancelled";
    if (!cancelled) e.transfer = id;
    e.bytes_current = 0;
  });
  // The cancel came before the id was known here: it could not stop the
  // transfer, so this does.
  if (cancelled) ctx.engine->cancel_transfer(peer, id);
}

net::awaitable<void> await_job_transfer(Ctx ctx, std::uint64_t qid, std::string peer, StartedTransfer transfer,
                                        std::uint64_t size) {
  JobHost& host = *ctx->host;
  std::optional<TransferOutcome> outcome = co_await wait_outcome(ctx, peer, std::move(transfer));
  if (!outcome) throw Error("已取消");
  host.update_job(qid, [&](JobEntry& e) {
    e.transfer.reset();
    e.bytes_current = 0;
    if (outcome->ok) {
      e.bytes_done += size;
      e.files_done += 1;
    }
  });
  host.emit_queue();
  if (!outcome->ok) throw Error(outcome->error);
}

net::awaitable<void> job_worker(Ctx ctx) {
  JobHost& host = *ctx->host;
  const rt::Executor executor = co_await net::this_coro::executor;
  for (;;) {
    std::optional<JobEntry> entry = host.take_next_job();
    if (!entry) co_return;
    host.emit_queue();
    const std::uint64_t qid = entry->qid;
    auto channel = rt::make_oneshot<std::optional<std::string>>();
    rt::OneShotReceiver<std::optional<std::string>> result = std::move(channel.second);
    auto task = run_entry_task(ctx, std::move(*entry), std::move(channel.first));
    rt::TaskHandle handle = rt::spawn(executor, std::move(task), "file job");
    ctx->running->start(qid, handle);
    // A cancel that came before the task was known could not end it.
    if (job_cancelled(host, qid)) handle.abort();
    // No value: the task ended without one, which only a cancel does.
    std::optional<std::optional<std::string>> ended = co_await result.recv();
    ctx->running->finish(qid);
    std::optional<std::string> error = ended ? std::move(*ended) : std::optional<std::string>("已取消");
    host.update_job(qid, [&](JobEntry& e) {
      e.transfer.reset();
      e.bytes_current = 0;
      e.waiting.reset();
      if (e.state == "cancelled") return;
      if (error) {
        e.state = "failed";
        e.error = *error;
      } else {
        e.state = "done";
      }
    });
    host.emit_queue();
  }
}

}  // namespace zelto::files
