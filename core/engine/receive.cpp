#include "core/engine/receive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/session.hpp"
#include "core/engine/tables.hpp"
#include "core/files/received_names.hpp"
#include "core/files/validate_path.hpp"
#include "core/rt/outside.hpp"
#include "core/util/os_error.hpp"
#include "core/util/unix_time.hpp"

namespace zelto {

using proto::header_str;
using proto::header_u64;
using proto::WireMessage;

IncomingTransfer& IncomingTransfer::operator=(IncomingTransfer&& o) noexcept {
  if (this != &o) {
    close_file();
    kind = o.kind;
    writer = std::move(o.writer);
    path = std::move(o.path);
    name = std::move(o.name);
    reply = o.reply;
    mtime = o.mtime;
    wire_path = std::move(o.wire_path);
    received = o.received;
    activity = std::move(o.activity);
    size = o.size;
    hash = std::move(o.hash);
    buffer = std::move(o.buffer);
    opened = o.opened;
  }
  return *this;
}

IncomingTransfer::~IncomingTransfer() { close_file(); }

void IncomingTransfer::close_file() {
  if (writer) {
    writer->stop();
    writer.reset();
  }
}

void IncomingTransfer::discard() {
  // The writer may still be inside a write to the file; it goes with the
  // name all the same (on the disk's side, never on the engine thread), and
  // the descriptor is closed when that write returns.
  if (kind == Kind::File && !path.empty() && writer) writer->remove_file(path.string());
  close_file();
}

std::shared_ptr<IncomingWriter> start_incoming_writer(SessionContext& ctx, int fd, const std::filesystem::path& path) {
  Engine& e = *ctx.engine;
  const rt::Timings& timings = e.options.timings;
  return std::make_shared<IncomingWriter>(
      e.runtime.pool_executor(), e.runtime.outside().place_executor(e.folder_place(path.string()).key), fd,
      timings.incoming_queue_bytes, e.options.write_chunk, ctx.spare_buffers, timings.incoming_sync_bytes,
      e.options.sync_file, e.removals, timings.folder_answer);
}

std::string folder_silent_text(const rt::Place& place) { return "无法写入：「" + place.name + "」没有响应"; }

std::string folder_error_text(int err) { return "无法写入：" + files::io_error_text(err); }

std::filesystem::path receive_dir(const Settings& settings) {
  if (settings.download_dir) return std::filesystem::path(*settings.download_dir);
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / "Downloads" / "Kelvornad";
}

namespace {

const char* const UPLOAD_REFUSED = "这台电脑没有开启「允许已配对设备浏览文件」";

net::awaitable<void> reject(SessionContext& ctx, const std::string& id, std::optional<std::string> error) {
  json::Value h{{"t", "file.reject"}, {"id", id}};
  if (error) h["error"] = *error;
  co_await send_header(ctx.sender, std::move(h));
}

// The file created under a free name, the errno value of the folder's
// failure, or the refusal text (a folder that does not answer, or that is not
// there to write into).
struct Created {
  std::optional<files::CreatedFile> file;  // removed again unless a transfer takes it
  int error = 0;
  std::optional<std::string> refused;
  bool folder_missing = false;  // the refusal is the target folder's absence
};

// Makes the file in `folder`, on the outside pool in the folder's share,
// every call through the file host's disk: `make_folder` makes the folder
// with its parents first, `require_folder` requires an existing folder
// ("目标文件夹不存在"). A folder that does not answer within
// Timings::folder_answer refuses it; a file made after that goes again on its
// folder's side (run_outside lets go of it there).
net::awaitable<Created> create_in(std::shared_ptr<Engine> engine, std::filesystem::path folder, std::string name,
                                  bool make_folder, bool require_folder) {
  Engine& e = *engine;
  rt::Place place = e.folder_place(folder.string());
  auto job = [host = current_pcfs_host(e), folder, name = std::move(name), make_folder, require_folder]() {
    const files::Disk& disk = host->disk();
    Created out;
    if (require_folder) {
      struct stat st;
      if (disk.stat(folder.string(), st) != 0 || !S_ISDIR(st.st_mode)) {
        out.refused = "目标文件夹不存在";
        out.folder_missing = true;
        return out;
      }
    }
    if (make_folder) {
      out.error = files::make_folders(disk, folder.string());
      if (out.error) return out;
    }
    try {
      out.file = files::create_unique_file(disk, folder, name);
    } catch (const std::system_error& err) {
      out.error = err.code().value();
    }
    return out;
  };
  FolderStep<Created> made = co_await folder_step(std::move(place), std::move(job), e.options.timings.folder_answer);
  if (!made.value) {
    Created out;
    out.refused = std::move(made.failure);
    co_return out;
  }
  co_return std::move(*made.value);
}

// An offered file that this PC could not store (its folder failed or did
// not answer, or the peer holds as many unfinished files as it may): a
// received file that failed, for the pages as any other.
void not_stored(SessionContext& ctx, const std::string& id, const std::string& name, const std::string& reason) {
  emit_event(*ctx.engine, ev::FileFailed{id, name, reason, true});
}

// An incoming file that cannot go on: the peer is told (a folder upload is
// answered "file.failed", any other file cancelled), and the page.
net::awaitable<void> fail_incoming_file(SessionContext& ctx, const std::string& id, const IncomingTransfer& t,
                                        const std::string& reason) {
  if (t.reply == IncomingTransfer::Reply::Report) {
    json::Value failed{{"t", "file.failed"}, {"id", id}, {"error", reason}};
    co_await send_header(ctx.sender, std::move(failed));
  } else {
    json::Value cancel{{"t", "file.cancel"}, {"id", id}};
    co_await send_header(ctx.sender, std::move(cancel));
  }
  emit_event(*ctx.engine, ev::FileFailed{id, t.name, reason, true});
}

// The file's folder stopped answering or refused it: the file goes (once the
// folder answers again), and the session goes on without it. Its later
// chunks find no entry and are dropped.
net::awaitable<void> give_up_file(SessionContext& ctx, const std::string& id, std::string reason) {
  std::optional<IncomingTransfer> t = take_entry(ctx.incoming, id);
  if (!t) co_return;
  t->discard();
  co_await fail_incoming_file(ctx, id, *t, reason);
}

// Why the writer of `t` did not do its step.
std::string write_failure(SessionContext& ctx, const IncomingTransfer& t, IncomingWriter::Waited waited) {
  if (waited == IncomingWriter::Waited::silent) return folder_silent_text(ctx.engine->folder_place(t.path.string()));
  return folder_error_text(t.writer->error().value_or(EIO));
}

std::uint64_t progress_step(std::uint64_t done, std::uint64_t size) { return done * 50 / std::max<std::uint64_t>(size, 1); }

std::size_t count_of(const IncomingTransfers& incoming, IncomingTransfer::Kind kind) {
  return static_cast<std::size_t>(std::count_if(incoming.begin(), incoming.end(),
                                                [kind](const auto& entry) { return entry.second.kind == kind; }));
}

// Every unfinished file holds a descriptor: one peer may not hold more than
// its share. An offer over the limit is refused as a file that cannot be
// created (too many open files) and creates nothing.
bool at_file_limit(const SessionContext& ctx) {
  return count_of(ctx.incoming, IncomingTransfer::Kind::File) >= ctx.engine->options.limits.unfinished_files_per_session;
}

}  // namespace

net::awaitable<void> handle_file_offer(SessionContext& ctx, const WireMessage& m) {
  Engine& e = *ctx.engine;
  const std::string id = header_str(m, "id").value_or("");
  const std::string offered = header_str(m, "name").value_or("file");
  const std::uint64_t size = header_u64(m, "size").value_or(0);
  const std::optional<std::string> dir = header_str(m, "dir");

  // A new offer that reuses a live id replaces the unfinished one.
  end_replaced_transfer(e, ctx.incoming, id);

  IncomingTransfer t;
  t.kind = IncomingTransfer::Kind::File;
  t.size = size;

  if (!dir) {
    t.name = files::safe_file_name(offered);
    if (at_file_limit(ctx)) {
      co_await reject(ctx, id, std::nullopt);
      not_stored(ctx, id, t.name, files::io_error_text(EMFILE));
      co_return;
    }
    std::filesystem::path folder = receive_dir(get_settings(e));
    // A folder that cannot be made or written into (a mount that is gone, a
    // full or read-only disk) refuses this file; the session goes on.
    Created c = co_await create_in(ctx.engine, folder, t.name, true, false);
    if (!c.file) {
      std::string why = c.refused ? *c.refused : folder_error_text(c.error);
      co_await reject(ctx, id, why);
      not_stored(ctx, id, t.name, why);
      co_return;
    }
    t.path = c.file->path();
    t.writer = start_incoming_writer(ctx, c.file->take(), t.path);
    t.reply = IncomingTransfer::Reply::Silent;
  } else {
    t.name = files::safe_upload_name(offered);
    // Refusals in a fixed order: the path, the setting, the folder.
    std::optional<std::string> refusal;
    std::optional<files::WinPath> target;
    try {
      target = files::validate_path(*dir);
    } catch (const Error& err) {
      refusal = err.what();
    }
    if (!refusal && !remote_browse_allowed(e)) refusal = UPLOAD_REFUSED;
    std::filesystem::path folder;
    auto host = current_pcfs_host(e);
    if (!refusal) {
      // A drive that is not mapped is a folder that does not exist.
      std::optional<std::string> native = host->disk().drives().to_native(*target);
      if (!native) {
        refusal = "目标文件夹不存在";
      } else {
        folder = *native;
      }
    }
    const bool full = !refusal && at_file_limit(ctx);
    if (full) refusal = files::io_error_text(EMFILE);
    if (refusal) {
      co_await reject(ctx, id, refusal);
      if (full) not_stored(ctx, id, t.name, *refusal);
      co_return;
    }
    // The folder is asked on the outside pool: it may lie on a mount that
    // does not answer, and the engine thread never waits on one.
    Created c = co_await create_in(ctx.engine, folder, t.name, false, true);
    if (!c.file) {
      std::string why = c.refused ? *c.refused : files::io_error_text(c.error);
      co_await reject(ctx, id, why);
      if (!c.folder_missing) not_stored(ctx, id, t.name, why);
      co_return;
    }
    t.path = c.file->path();
    t.writer = start_incoming_writer(ctx, c.file->take(), t.path);
    t.reply = IncomingTransfer::Reply::Report;
    t.mtime = header_u64(m, "mtime");
    // "file.done" names the file in wire form: the checked folder and the name
    // the file was created under. Mapping the host path back would refuse
    // names this host allows but the path check does not ("CON", "nul.txt").
    t.wire_path = target->join(t.path.filename().string()).wire();
    remember_started(e, id);
  }
  // The events name the file as it was saved ("a (1).txt" beside an "a.txt").
  t.name = t.path.filename().string();
  ctx.incoming.insert_or_assign(id, std::move(t));
  json::Value accept{{"t", "file.accept"}, {"id", id}};
  co_await send_header(ctx.sender, std::move(accept));
}

void handle_clip_image(SessionContext& ctx, const WireMessage& m) {
  const std::string id = header_str(m, "id").value_or("");
  if (!ctx.seen.remember(id)) return;
  const std::uint64_t size = header_u64(m, "size").value_or(0);
  if (size > MAX_CLIP_IMAGE) return;
  end_replaced_transfer(*ctx.engine, ctx.incoming, id);
  // Each image may grow to 20 MiB in memory: past the limit, the oldest one
  // still open is dropped, silently, as a repeated id would drop it.
  const std::size_t limit = std::max<std::size_t>(ctx.engine->options.limits.open_clip_images_per_session, 1);
  while (count_of(ctx.incoming, IncomingTransfer::Kind::Image) >= limit) {
    auto oldest = ctx.incoming.end();
    for (auto it = ctx.incoming.begin(); it != ctx.incoming.end(); ++it) {
      if (it->second.kind != IncomingTransfer::Kind::Image) continue;
      if (oldest == ctx.incoming.end() || it->second.opened < oldest->second.opened) oldest = it;
    }
    ctx.incoming.erase(oldest);
  }
  IncomingTransfer t;
  t.kind = IncomingTransfer::Kind::Image;
  t.size = size;
  try {
    t.buffer = MappedBuffer(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return;  // no room for it: dropped as an oversized one is
  }
  t.opened = ++ctx.images_opened;
  ctx.incoming.insert_or_assign(id, std::move(t));
}

net::awaitable<void> handle_chunk(SessionContext& ctx, proto::OpenedMessage& m) {
  Engine& e = *ctx.engine;
  const std::string id = header_str(m.header, "id").value_or("");
  bool cancelled = e.cancelled_transfers.with([&](std::set<std::string>& c) { return c.count(id) > 0; });
  auto it = ctx.incoming.find(id);
  if (cancelled) {
    if (it != ctx.incoming.end()) {
      it->second.discard();
      ctx.incoming.erase(it);
    }
    co_return;
  }
  if (it == ctx.incoming.end()) co_return;
  IncomingTransfer& t = it->second;

  if (t.kind == IncomingTransfer::Kind::Image) {
    t.hash.update(m.payload());
    if (!t.buffer.append(m.payload())) ctx.incoming.erase(it);  // more than announced: dropped silently
    // The chunk's buffer takes the next record, as a file's writer hands its buffers back.
    if (ctx.spare_buffers) ctx.spare_buffers->give(std::move(m.record));
    co_return;
  }

  // The writer hashes and writes behind the session; this waits only while
  // the file's queue is full. The entry stays put meanwhile: this session
  // handles one message at a time.
  const std::uint64_t n = m.payload_size();
  std::shared_ptr<IncomingWriter> writer = t.writer;
  const IncomingWriter::Waited pushed =
      co_await writer->push(std::move(m.record), m.payload_at, e.options.timings.folder_answer);
  if (pushed != IncomingWriter::Waited::done) {
    std::string why = write_failure(ctx, t, pushed);
    co_await give_up_file(ctx, id, std::move(why));
    co_return;
  }
  std::uint64_t before = progress_step(t.received, t.size);
  t.received += n;
  if (t.activity) t.activity->moved += n;
  if (progress_step(t.received, t.size) != before)
    emit_event(e, ev::FileProgress{id, t.name, t.received, t.size, true});
}

net::awaitable<void> handle_end(SessionContext& ctx, const WireMessage& m) {
  Engine& e = *ctx.engine;
  const std::string id = header_str(m, "id").value_or("");
  const std::string expected = header_str(m, "sha256").value_or("");
  auto it = ctx.incoming.find(id);
  if (it == ctx.incoming.end()) co_return;
  if (it->second.kind == IncomingTransfer::Kind::Image) {
    IncomingTransfer t = std::move(*take_entry(ctx.incoming, id));
    if (t.hash.finish_hex() == expected) emit_event(e, ev::Clip{ClipContent::from_png(t.buffer.to_vector()), ctx.peer_id});
    co_return;
  }

  // Everything queued is hashed and written first, and then the rest of the
  // file is flushed to its disk: data the disk could not take must not be
  // reported as received. Meanwhile the entry stays, so a session that ends
  // before (a quit) reports the file failed and deletes it, as every file not
  // received whole; this session handles nothing else meanwhile.
  const rt::Duration silence = e.options.timings.folder_answer;
  std::shared_ptr<IncomingWriter> writer = it->second.writer;
  const std::optional<std::uint64_t> mtime = it->second.mtime;
  const IncomingWriter::Waited drained = co_await writer->drain(silence);
  if (drained != IncomingWriter::Waited::done) {
    std::string why = write_failure(ctx, ctx.incoming.at(id), drained);
    co_await give_up_file(ctx, id, std::move(why));
    co_return;
  }
  const bool ok = writer->finish_hex() == expected;
  if (ok) {
    const IncomingWriter::Waited flushed = co_await writer->finish(mtime, silence);
    if (flushed != IncomingWriter::Waited::done) {
      std::string why = write_failure(ctx, ctx.incoming.at(id), flushed);
      co_await give_up_file(ctx, id, std::move(why));
      co_return;
    }
  }
  IncomingTransfer t = std::move(*take_entry(ctx.incoming, id));
  if (ok) {
    t.close_file();
  } else {
    t.discard();
  }
  const bool receiving = std::any_of(ctx.incoming.begin(), ctx.incoming.end(),
                                     [](const auto& entry) { return entry.second.kind == IncomingTransfer::Kind::File; });
  if (!receiving) ctx.spare_buffers->clear();

  const bool report = t.reply == IncomingTransfer::Reply::Report;
  if (ok) {
    if (report) {
      json::Value done{{"t", "file.done"}, {"id", id}, {"path", t.wire_path}};
      co_await send_header(ctx.sender, std::move(done));
    }
    emit_event(e, ev::FileDone{id, t.name, t.path.string(), true});
  } else {
    if (report) {
      json::Value failed{{"t", "file.failed"}, {"id", id}, {"error", "校验失败"}};
      co_await send_header(ctx.sender, std::move(failed));
    }
    emit_event(e, ev::FileFailed{id, t.name, "校验失败", true});
  }
}

void handle_incoming_cancel(SessionContext& ctx, const std::string& id) {
  Engine& e = *ctx.engine;
  bool ours = e.cancelled_transfers.with([&](std::set<std::string>& c) { return c.erase(id) > 0; });
  std::optional<IncomingTransfer> t = take_entry(ctx.incoming, id);
  if (!t) return;
  t->discard();
  if (t->kind == IncomingTransfer::Kind::File && !ours) emit_event(e, ev::FileFailed{id, t->name, "对方已取消", true});
}

void end_replaced_transfer(Engine& e, IncomingTransfers& incoming, const std::string& id) {
  std::optional<IncomingTransfer> t = take_entry(incoming, id);
  if (!t) return;
  t->discard();
  if (t->kind == IncomingTransfer::Kind::File) emit_event(e, ev::FileFailed{id, t->name, "对方已取消", true});
}

void drop_incoming_transfers(Engine& e, IncomingTransfers& incoming) {
  IncomingTransfers all = std::move(incoming);
  incoming.clear();
  for (auto& [id, t] : all) {
    t.discard();
    if (t.kind == IncomingTransfer::Kind::File) emit_event(e, ev::FileFailed{id, t.name, "连接断开", true});
  }
}

}  // namespace zelto
