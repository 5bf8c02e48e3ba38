#include "core/engine/fs_requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/engine/session.hpp"
#include "core/engine/tables.hpp"
#include "core/engine/transfer.hpp"
#include "core/files/pcfs.hpp"
#include "core/files/received_names.hpp"
#include "core/files/tree_ops.hpp"
#include "core/files/validate_path.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/os_error.hpp"
#include "core/util/unix_time.hpp"

namespace zelto {

const char* const BROWSE_REFUSED = "这台电脑没有开启「允许已配对设备浏览文件」，请在电脑上的 Kelvornad 设置里打开";

namespace {

using proto::header_str;
using proto::header_u64;
using proto::WireMessage;

const char* const NOT_CONNECTED = "手机未连接";
const char* const CONNECTION_LOST = "连接断开";

using FsWaiters = std::map<std::string, FsWaiter>;

bool reply_ok(const json::Value& header) {
  if (!header.is_object()) return false;
  auto it = header.find("ok");
  return it != header.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> reply_error(const json::Value& header) {
  if (!header.is_object()) return std::nullopt;
  auto it = header.find("error");
  if (it == header.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Removes a waiter; the sender is dropped after the lock is released.
void drop_waiter(Engine& e, const std::string& rid) {
  auto dropped = e.fs_waiters.with([&](FsWaiters& w) { return take_entry(w, rid); });
}

std::optional<PullRecord> take_pull(Engine& e, const std::string& rid) {
  return e.pending_pulls.with([&](std::map<std::string, PullRecord>& p) { return take_entry(p, rid); });
}

net::awaitable<void> refuse(SessionSender& sender, const std::string& rid, const std::string& error) {
  json::Value res{{"t", "fs.res"}, {"rid", rid}, {"ok", false}, {"error", error}};
  co_await send_header(sender, std::move(res));
}

// The destination of a pull, created (or truncated) for writing: removed
// again unless the pull takes it, so one made after the pull gave up on its
// folder goes on that folder's side (run_outside lets go of it there).
struct PullTarget {
  std::optional<files::CreatedFile> file;
  int error = 0;
};

PullTarget create_pull_target(const files::Disk& disk, const std::filesystem::path& dest) {
  if (dest.has_parent_path()) (void)files::make_folders(disk, dest.parent_path().string());  // errors: the open's
  PullTarget t;
  files::UniqueFd fd;
  t.error = disk.open(dest.string(), O_WRONLY | O_CREAT | O_TRUNC, files::FsCall::create, fd, 0644);
  if (!t.error) t.file.emplace(dest, std::move(fd));
  return t;
}

// The phone's answer to our pull: the file it announced is received under the
// rid on this session.
net::awaitable<void> start_pull_receive(SessionContext& ctx, std::string rid, PullRecord record,
                                        const WireMessage& m) {
  Engine& e = *ctx.engine;
  if (record.activity) record.activity->answered = true;
  if (!reply_ok(m.header)) {
    std::string reason = reply_error(m.header).value_or("手机端读取失败");
    emit_event(e, ev::FileFailed{rid, record.name, reason, true});
    co_return;
  }
  const std::uint64_t size = header_u64(m, "size").value_or(0);
  // A transfer of the peer that took the rid meanwhile ends before the
  // destination is created (its file may have the destination's path), and
  // its outcome is not the pull's: the pull's job keeps waiting for its own.
  if (ctx.incoming.count(rid)) {
    auto job = e.transfer_waiters.with(
        [&](std::map<std::string, rt::OneShotSender<TransferOutcome>>& w) { return take_entry(w, rid); });
    end_replaced_transfer(e, ctx.incoming, rid);
    if (job) {
      e.transfer_waiters.with([&](std::map<std::string, rt::OneShotSender<TransferOutcome>>& w) {
        w.insert_or_assign(rid, std::move(*job));
      });
    }
  }
  // Its folder may be a mount that does not answer: the session waits for
  // it only so long.
  auto create = [host = current_pcfs_host(e), dest = record.dest] { return create_pull_target(host->disk(), dest); };
  const rt::Place place = e.folder_place(record.dest.string());
  FolderStep<PullTarget> created = co_await folder_step(place, std::move(create), e.options.timings.folder_answer);
  if (!created.value) {
    json::Value cancel{{"t", "file.cancel"}, {"id", rid}};
    co_await send_header(ctx.sender, std::move(cancel));
    emit_event(e, ev::FileFailed{rid, record.name, created.failure, true});
    co_return;
  }
  PullTarget target = std::move(*created.value);
  // Cancelled while the file was being created: whoever cancelled may have
  // cleaned up before the file existed, so it goes now, before any byte.
  if (target.file && e.cancelled_transfers.with([&](std::set<std::string>& c) { return c.count(rid) > 0; })) {
    e.let_go(record.dest.string(), std::move(*target.file));
    co_return;
  }
  if (!target.file) {
    json::Value cancel{{"t", "file.cancel"}, {"id", rid}};
    co_await send_header(ctx.sender, std::move(cancel));
    emit_event(e, ev::FileFailed{rid, record.name, folder_error_text(target.error), true});
    co_return;
  }
  IncomingTransfer t;
  t.kind = IncomingTransfer::Kind::File;
  t.writer = start_incoming_writer(ctx, target.file->take(), record.dest);
  t.path = record.dest;
  t.name = record.name;
  t.size = size;
  t.reply = IncomingTransfer::Reply::Silent;
  // The phone's own modification time, when it gives one as this PC does:
  // the copy keeps it instead of the time of the pull.
  if (auto mtime = header_u64(m, "m"); mtime && *mtime > 0) t.mtime = mtime;  // 0: before 1970 or unknown
  t.activity = std::move(record.activity);
  ctx.incoming.insert_or_assign(rid, std::move(t));
}

// A file a phone pulls: checked, opened and described before the answer.
struct PulledFile {
  std::shared_ptr<files::UniqueFd> file;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
};

PulledFile open_pulled(const files::PcfsHost& host, const std::string& path) {
  files::WinPath wire = files::validate_path(path);
  const files::Disk& disk = host.disk();
  try {
    std::string native = disk.native(wire);
    struct stat st;
    if (int err = disk.stat(native, st)) files::throw_errno(err);
    if (S_ISDIR(st.st_mode)) throw Error("不能读取文件夹");
    // Devices, FIFOs and sockets are refused; the type is checked again on
    // the opened descriptor.
    files::UniqueFd fd = files::open_regular(disk, native, O_RDONLY);
    if (::fstat(fd.get(), &st) != 0) files::throw_errno(errno);
    PulledFile out;
    out.file = std::make_shared<files::UniqueFd>(std::move(fd));
    out.name = wire.name().value_or("");
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) out.mtime = unix_millis(st.st_mtim);
    return out;
  } catch (const std::system_error& err) {
    throw Error(files::io_error_text(err));
  }
}

}  // namespace

net::awaitable<FsReply> fs_request(std::shared_ptr<Engine> engine, std::string peer, std::string op,
                                   json::Value args, std::chrono::milliseconds timeout) {
  Engine& e = *engine;
  std::optional<SessionLink> session = session_link(e, peer);
  if (!session) throw Error(NOT_CONNECTED);

  const std::string rid = crypto::random_hex_id();
  json::Value request = args.is_object() ? std::move(args) : json::Value::object();
  request["t"] = "fs";
  request["rid"] = rid;
  request["op"] = op;

  auto channel = rt::make_oneshot<FsReply>();
  rt::OneShotReceiver<FsReply> reply = std::move(channel.second);
  e.fs_waiters.with([&](FsWaiters& w) {
    w.insert_or_assign(rid, FsWaiter{peer, session->id, std::move(channel.first)});
  });

  WireMessage m(std::move(request));
  // However the wait ends, a cancelled caller included, the waiter goes: a
  // late reply finds none and is ignored.
  struct DropWaiter {
    Engine& e;
    const std::string& rid;
    ~DropWaiter() { drop_waiter(e, rid); }
  } drop{e, rid};
  if (!co_await send_on_session(engine, peer, *session, std::move(m))) throw Error(NOT_CONNECTED);
  rt::TimedRecv<FsReply> got = co_await reply.recv_for(timeout);
  if (got.is_timed_out()) throw Error("手机没有响应（手机 App 可能需要更新）");
  if (got.is_closed()) throw Error(CONNECTION_LOST);
  FsReply r = std::move(*got.value);
  if (reply_ok(r.header)) co_return r;
  throw Error(reply_error(r.header).value_or("手机端操作失败"));
}

net::awaitable<PullJob> pull_file(std::shared_ptr<Engine> engine, std::string peer, std::string remote_path,
                                  std::filesystem::path dest) {
  Engine& e = *engine;
  auto channel = rt::make_oneshot<TransferOutcome>();
  PullJob job;
  job.rid = crypto::random_hex_id();
  job.outcome = std::move(channel.second);

  std::optional<SessionLink> session = session_link(e, peer);
  if (!session) {
    channel.first.send(TransferOutcome::failure(NOT_CONNECTED));
    co_return job;
  }
  std::size_t slash = remote_path.rfind('/');
  std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);

  const std::string rid = job.rid;
  auto activity = std::make_shared<TransferActivity>();
  job.activity = activity;
  remember_started(e, rid);
  e.pending_pulls.with([&](std::map<std::string, PullRecord>& p) {
    p.insert_or_assign(rid, PullRecord{peer, std::move(dest), std::move(name), session->id, activity});
  });
  e.transfer_waiters.with([&](std::map<std::string, rt::OneShotSender<TransferOutcome>>& w) {
    w.insert_or_assign(rid, std::move(channel.first));
  });

  json::Value request{{"t", "fs"}, {"rid", rid}, {"op", "pull"}, {"path", remote_path}};
  WireMessage m(std::move(request));
  bool queued = false;
  try {
    queued = co_await send_on_session(engine, peer, *session, std::move(m));
  } catch (...) {
    // Cancelled while waiting for room: the request never left, and nothing
    // may be received for it later.
    if (take_pull(e, rid)) finish_transfer(e, rid, TransferOutcome::failure("已取消"));
    throw;
  }
  // A pull the session's end has already failed keeps that outcome.
  if (!queued && take_pull(e, rid)) {
    finish_transfer(e, rid, TransferOutcome::failure(NOT_CONNECTED));
  }
  co_return job;
}

net::awaitable<void> handle_fs(SessionContext& ctx, const WireMessage& m) {
  const std::string rid = header_str(m, "rid").value_or("");
  const std::string op = header_str(m, "op").value_or("");
  auto ex = ctx.engine->executor();
  if (op == "pull") {
    std::string path = header_str(m, "path").value_or("");
    rt::spawn(ex, answer_pull_request(ctx.peer_id, rid, std::move(path), ctx.engine, ctx.sender), "pull answer");
  } else {
    rt::spawn(ex, answer_fs_request(ctx.peer_id, rid, current_pcfs_host(*ctx.engine), m.header, ctx.sender),
              "fs answer");
  }
  co_return;
}

net::awaitable<void> handle_fs_res(SessionContext& ctx, const WireMessage& m) {
  Engine& e = *ctx.engine;
  const std::string rid = header_str(m, "rid").value_or("");

  // Pulls first. Only the peer that was asked can answer (or fail) one.
  enum class Pull { none, other_peer, taken };
  std::optional<PullRecord> record;
  Pull pull = e.pending_pulls.with([&](std::map<std::string, PullRecord>& p) {
    auto it = p.find(rid);
    if (it == p.end()) return Pull::none;
    if (it->second.peer != ctx.peer_id) return Pull::other_peer;
    record.emplace(std::move(it->second));
    p.erase(it);
    return Pull::taken;
  });
  if (pull == Pull::other_peer) co_return;
  if (pull == Pull::taken) {
    co_await start_pull_receive(ctx, rid, std::move(*record), m);
    co_return;
  }

  std::optional<rt::OneShotSender<FsReply>> waiter = e.fs_waiters.with([&](FsWaiters& w) {
    std::optional<rt::OneShotSender<FsReply>> out;
    auto it = w.find(rid);
    if (it != w.end() && it->second.peer == ctx.peer_id) {
      out.emplace(std::move(it->second.reply));
      w.erase(it);
    }
    return out;
  });
  if (waiter) waiter->send(FsReply{m.header, m.payload});
}

net::awaitable<void> answer_pull_request(std::string peer, std::string rid, std::string path,
                                         std::shared_ptr<Engine> engine, SessionSender sender) {
  Engine& e = *engine;
  std::shared_ptr<const files::PcfsHost> host = current_pcfs_host(e);
  auto open = [host, path] { return open_pulled(*host, path); };
  const json::Value named{{"op", "pull"}, {"path", path}};
  const rt::Place place = files::pcfs_request_place(*host, named);
  const rt::Asker asker = rt::Asker::device_of(peer);
  std::optional<PulledFile> f;
  std::string error;
  try {
    f = co_await rt::run_outside(place, std::move(open), e.options.timings.folder_answer, asker);
  } catch (const std::exception& err) {
    error = err.what();
  }
  if (!f) {
    co_await refuse(sender, rid, error);
    co_return;
  }

  const std::pair<std::string, std::string> key{peer, rid};
  remember_started(e, rid);
  e.active_pulls.with([&](std::set<std::pair<std::string, std::string>>& a) { a.insert(key); });

  json::Value mtime = f->mtime ? json::Value(*f->mtime) : json::Value(nullptr);
  json::Value res{{"t", "fs.res"}, {"rid", rid}, {"ok", true}, {"size", f->size}, {"name", f->name}, {"m", mtime}};
  WireMessage answer(std::move(res));
  if (co_await sender.send(std::move(answer))) {
    co_await stream_open_file(engine, sender, rid, std::move(*f->file), place, f->name, f->size, 0);
  }
  f.reset();
  e.active_pulls.with([&](std::set<std::pair<std::string, std::string>>& a) { a.erase(key); });
  // A cancel that came after the last chunk must not linger for a later
  // transfer that reuses the id.
  e.cancelled_transfers.with([&](std::set<std::string>& c) { c.erase(rid); });
}

net::awaitable<void> answer_fs_request(std::string peer, std::string rid, std::shared_ptr<const files::PcfsHost> host,
                                       json::Value request, SessionSender sender) {
  // A folder that does not answer holds only the requests for its place; a
  // request beyond that place's share, or beyond the device's own, is
  // answered with the refusal at once.
  rt::Place place = files::pcfs_request_place(*host, request);
  const rt::Asker asker = rt::Asker::device_of(std::move(peer), files::pcfs_request_large(request));
  auto job = [host, request = std::move(request)] { return files::pcfs_handle(*host, request); };
  std::optional<files::PcfsReply> reply;
  std::string error;
  try {
    reply = co_await rt::run_outside(std::move(place), std::move(job), std::nullopt, asker);
  } catch (const Error& err) {
    error = err.what();
  } catch (const std::exception&) {
    error = "电脑端出错";
  }
  if (!reply) {
    co_await refuse(sender, rid, error);
    co_return;
  }
  json::Value header = reply->object.is_object() ? std::move(reply->object) : json::Value::object();
  header["t"] = "fs.res";
  header["rid"] = rid;
  header["ok"] = true;
  WireMessage m(std::move(header), std::move(reply->payload));
  co_await sender.send(std::move(m));  // a closed session drops it
}

void end_session_requests(Engine& e, std::uint64_t session_id) {
  auto of_session = [&](const auto& entry) { return entry.session == session_id; };
  auto id_and_name = [](const std::string& id, const auto& entry) { return std::make_pair(id, entry.name); };
  auto offers = e.outgoing_offers.with(
      [&](std::map<std::string, OutgoingOffer>& o) { return take_matching(o, of_session, id_and_name); });
  auto waiters = e.fs_waiters.with([&](FsWaiters& w) {
    auto sender = [](const std::string&, FsWaiter& entry) { return std::move(entry.reply); };
    return take_matching(w, of_session, sender);
  });
  waiters.clear();  // each request wakes with a closed channel: "连接断开"
  auto pulls = e.pending_pulls.with(
      [&](std::map<std::string, PullRecord>& p) { return take_matching(p, of_session, id_and_name); });
  for (auto& [id, name] : offers) emit_event(e, ev::FileFailed{id, name, CONNECTION_LOST});
  for (auto& [rid, name] : pulls) emit_event(e, ev::FileFailed{rid, name, CONNECTION_LOST, true});
}

}  // namespace zelto
