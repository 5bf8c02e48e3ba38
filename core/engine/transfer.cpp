#include "core/engine/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/engine/read_ahead.hpp"
#include "core/engine/receive.hpp"
#include "core/engine/session.hpp"
#include "core/engine/tables.hpp"
#include "core/files/pcfs_listing.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/os_error.hpp"
#include "core/util/text.hpp"
#include "core/util/unix_time.hpp"

namespace zelto {

namespace {

using proto::header_str;
using proto::header_u64;
using proto::WireMessage;

const char* const SEND_CONNECTION_LOST = "连接断开";

// What an offer announces about a file.
struct OfferedFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix milliseconds, 0 before 1970
};

OfferedFile inspect_offered(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw Error(os_error_text(errno));
  // Folders, links and special files are not offered.
  if (!S_ISREG(st.st_mode)) throw Error("not a file");
  std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return {text::utf8_lossy(last), static_cast<std::uint64_t>(st.st_size), unix_millis(st.st_mtim)};
}

// The job that waits for a transfer, while it is not yet registered, and
// what it will see of the transfer.
struct JobSlot {
  std::optional<rt::OneShotSender<TransferOutcome>> waiter;
  std::shared_ptr<TransferActivity> activity = std::make_shared<TransferActivity>();
};

std::optional<OutgoingOffer> take_offer(Engine& e, const std::string& id) {
  return e.outgoing_offers.with([&](std::map<std::string, OutgoingOffer>& offers) { return take_entry(offers, id); });
}

// Takes the offer only when `peer` is the one it was made to.
std::optional<OutgoingOffer> take_offer_of(Engine& e, const std::string& id, const std::string& peer) {
  return e.outgoing_offers.with([&](std::map<std::string, OutgoingOffer>& offers) -> std::optional<OutgoingOffer> {
    auto it = offers.find(id);
    if (it == offers.end() || it->second.peer != peer) return std::nullopt;
    return take_entry(offers, id);
  });
}

// Offers the file; with a job slot, the job is registered as the transfer's
// waiter before the offer can be answered.
net::awaitable<std::string> offer_file(std::shared_ptr<Engine> engine, std::string peer, std::string path,
                                       std::optional<std::string> dir, std::optional<std::string> album,
                                       std::shared_ptr<JobSlot> job) {
  Engine& e = *engine;
  auto inspect = [path] { return inspect_offered(path); };
  const rt::Place place = e.folder_place(path);
  OfferedFile f = co_await rt::run_outside(place, std::move(inspect), e.options.timings.folder_answer);
  const std::string resume =
      crypto::sha256_hex(crypto::as_bytes(path + '\0' + std::to_string(f.size) + '\0' + std::to_string(f.mtime)));

  std::optional<SessionLink> session = session_link(e, peer);
  if (!session) throw Error("peer not connected");

  const std::string id = crypto::random_hex_id();
  std::shared_ptr<TransferActivity> activity = job ? job->activity : nullptr;
  e.outgoing_offers.with([&](std::map<std::string, OutgoingOffer>& offers) {
    offers.insert_or_assign(id, OutgoingOffer{peer, path, f.name, f.size, session->id, activity});
  });
  if (job) {
    remember_started(e, id);
    e.transfer_waiters.with([&](std::map<std::string, rt::OneShotSender<TransferOutcome>>& w) {
      w.insert_or_assign(id, std::move(*job->waiter));
    });
    job->waiter.reset();
  }

  json::Value header{{"t", "file.offer"}, {"id", id}, {"name", f.name}, {"size", f.size}, {"resume", resume}};
  if (dir) header["dir"] = *dir;
  if (album) header["album"] = *album;
  WireMessage m(std::move(header));
  bool queued = false;
  try {
    queued = co_await send_on_session(engine, peer, *session, std::move(m));
  } catch (...) {
    // The offering task was cancelled while it waited for room: the offer
    // never left, and no late accept may start a stream for it.
    if (take_offer(e, id)) finish_transfer(e, id, TransferOutcome::failure("已取消"));
    throw;
  }
  if (!queued) {
    // When the session's end took the offer first, its event has failed the
    // transfer (and its job) already; the caller learns it all the same.
    if (take_offer(e, id)) finish_transfer(e, id, TransferOutcome::failure("peer disconnected"));
    throw Error("peer disconnected");
  }
  co_return id;
}

// Chunks of one stream read and hashed ahead of the one being sealed: enough
// to keep the pool's read and hash busy while the engine thread seals and
// writes, and few enough to hold only 2 MiB per stream.
constexpr std::size_t READ_AHEAD_CHUNKS = 8;

std::uint64_t send_progress_step(std::uint64_t done, std::uint64_t size) {
  return done * 50 / std::max<std::uint64_t>(size, 1);
}

bool take_cancel(Engine& e, const std::string& id) {
  return e.cancelled_transfers.with([&](std::set<std::string>& c) { return c.erase(id) > 0; });
}

// A failure of a stream, carrying the text its fileFailed reports, and
// whether the peer, who waits for the rest of the file, is told
// ("file.cancel"): always but when the session itself is gone.
struct StreamFailed : Error {
  StreamFailed(const std::string& text, bool tell) : Error(text), tell_peer(tell) {}
  bool tell_peer;
};

// A stream among those a cancel reaches (Engine::sending_streams). However
// the stream ends, also when its task is destroyed with the runtime, its
// read-ahead is stopped: the file is let go of on its folder's side.
class SendingStream {
 public:
  SendingStream(std::shared_ptr<Engine> engine, std::string id, std::shared_ptr<ReadAhead> ahead)
      : engine_(std::move(engine)), id_(std::move(id)), ahead_(std::move(ahead)) {
    engine_->sending_streams.with([&](std::multimap<std::string, std::weak_ptr<ReadAhead>>& s) {
      s.emplace(id_, ahead_);
    });
  }
  SendingStream(const SendingStream&) = delete;
  SendingStream& operator=(const SendingStream&) = delete;
  ~SendingStream() {
    engine_->sending_streams.with([&](std::multimap<std::string, std::weak_ptr<ReadAhead>>& s) {
      auto [from, to] = s.equal_range(id_);
      for (auto it = from; it != to; ++it) {
        if (it->second.lock() == ahead_) {
          s.erase(it);
          break;
        }
      }
    });
    ahead_->stop();
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::string id_;
  std::shared_ptr<ReadAhead> ahead_;
};

// A stream of `id` that waits for a read sees a cancel now, not when the
// read returns.
void wake_cancelled_streams(Engine& e, const std::string& id) {
  auto streams = e.sending_streams.with([&](std::multimap<std::string, std::weak_ptr<ReadAhead>>& s) {
    std::vector<std::shared_ptr<ReadAhead>> out;
    auto [from, to] = s.equal_range(id);
    for (auto it = from; it != to; ++it) {
      if (std::shared_ptr<ReadAhead> a = it->second.lock()) out.push_back(std::move(a));
    }
    return out;
  });
  for (const std::shared_ptr<ReadAhead>& a : streams) a->cancel();
}

files::UniqueFd open_for_stream(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Error(os_error_text(errno));
  files::UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw Error("not a file");
  return file;
}

}  // namespace

std::string read_silent_text(const rt::Place& place) { return "无法读取：「" + place.name + "」没有响应"; }

net::awaitable<std::string> send_file(std::shared_ptr<Engine> engine, std::string peer, std::string path,
                                      std::optional<std::string> dir, std::optional<std::string> album) {
  co_return co_await offer_file(std::move(engine), std::move(peer), std::move(path), std::move(dir),
                                std::move(album), nullptr);
}

net::awaitable<FileJob> send_file_job(std::shared_ptr<Engine> engine, std::string peer, std::string path,
                                      std::optional<std::string> dir, std::optional<std::string> album) {
  auto [tx, rx] = rt::make_oneshot<TransferOutcome>();
  auto slot = std::make_shared<JobSlot>();
  slot->waiter.emplace(std::move(tx));
  FileJob job;
  job.outcome = std::move(rx);
  job.activity = slot->activity;
  std::optional<std::string> error;
  try {
    job.id = co_await offer_file(std::move(engine), std::move(peer), std::move(path), std::move(dir),
                                 std::move(album), slot);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    job.id.clear();
    job.activity.reset();
    // Not registered yet: the receiver gets the error here. Once registered,
    // the offer itself has delivered it.
    if (slot->waiter) slot->waiter->send(TransferOutcome::failure(*error));
  }
  co_return job;
}

net::awaitable<void> stream_file(std::shared_ptr<Engine> engine, SessionSender sender, std::string id,
                                 std::string path, std::string name, std::uint64_t size, std::uint64_t have,
                                 std::shared_ptr<TransferActivity> activity) {
  files::UniqueFd file;
  std::string error;
  auto open = [path] { return open_for_stream(path); };
  const rt::Place place = engine->folder_place(path);
  try {
    file = co_await rt::run_outside(place, std::move(open), engine->options.timings.folder_answer);
  } catch (const rt::PlaceSilent&) {
    error = read_silent_text(place);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!file) {
    // The peer has accepted and waits for the chunks.
    if (take_cancel(*engine, id)) error = "已取消";
    json::Value cancel{{"t", "file.cancel"}, {"id", id}};
    co_await send_header(sender, std::move(cancel));
    emit_event(*engine, ev::FileFailed{id, name, error});
    co_return;
  }
  co_await stream_open_file(std::move(engine), std::move(sender), std::move(id), std::move(file), place,
                            std::move(name), size, have, std::move(activity));
}

net::awaitable<void> stream_open_file(std::shared_ptr<Engine> engine, SessionSender sender, std::string id,
                                      files::UniqueFd file, rt::Place place, std::string name,
                                      std::uint64_t size, std::uint64_t have,
                                      std::shared_ptr<TransferActivity> activity) {
  Engine& e = *engine;
  const std::uint64_t skip = have <= size ? have : 0;
  auto ahead = std::make_shared<ReadAhead>(e.runtime.pool_executor(), e.runtime.outside().place_executor(place.key),
                                           std::move(file), e.options.read_chunk, e.options.close_sent_file,
                                           READ_AHEAD_CHUNKS, CHUNK_SIZE, id, skip, e.options.timings.folder_answer);
  SendingStream sending(engine, id, ahead);
  std::optional<std::string> failure;
  bool tell_peer = false;
  try {
    std::optional<std::uint64_t> done;  // once the skipped prefix is hashed
    std::uint64_t seq = 0;
    for (;;) {
      ReadAhead::Step step;
      if (take_cancel(e, id)) {
        step.kind = ReadAhead::Step::Kind::cancelled;
      } else {
        step = co_await ahead->next();
      }
      switch (step.kind) {
        case ReadAhead::Step::Kind::cancelled:
          take_cancel(e, id);
          throw StreamFailed("已取消", true);
        case ReadAhead::Step::Kind::silent:
          throw StreamFailed(read_silent_text(place), true);
        case ReadAhead::Step::Kind::failed:
          throw StreamFailed(step.error, true);
        case ReadAhead::Step::Kind::end:
        case ReadAhead::Step::Kind::chunk:
          break;
      }
      if (!done) done = ahead->skipped();
      if (step.kind == ReadAhead::Step::Kind::end) break;
      WireMessage m = ahead->lend(step, seq);
      if (!co_await sender.send(std::move(m))) throw StreamFailed(SEND_CONNECTION_LOST, false);
      if (activity) activity->moved += step.length;
      const std::uint64_t before = send_progress_step(*done, size);
      *done += step.length;
      ++seq;
      if (send_progress_step(*done, size) != before) emit_event(e, ev::FileProgress{id, name, *done, size, false});
    }
    const std::string digest = co_await ahead->digest();
    json::Value end{{"t", "end"}, {"id", id}, {"sha256", digest}};
    if (!co_await send_header(sender, std::move(end))) throw StreamFailed(SEND_CONNECTION_LOST, false);
  } catch (const StreamFailed& err) {
    failure = err.what();
    tell_peer = err.tell_peer;
  } catch (const std::exception& err) {
    failure = err.what();
  }
  // Never waits for a read: one that still waits on the folder returns into
  // nothing, and the file is closed on the folder's side.
  ahead->stop();
  if (tell_peer) {
    json::Value cancel{{"t", "file.cancel"}, {"id", id}};
    co_await send_header(sender, std::move(cancel));
  }
  if (failure) {
    emit_event(e, ev::FileFailed{id, name, *failure});
  } else {
    emit_event(e, ev::FileDone{id, name, std::nullopt, false});
  }
}

net::awaitable<void> send_clip_frames(SessionSender sender, ClipContent clip) {
  const std::string id = crypto::random_hex_id();
  const std::string hash = crypto::sha256_hex(clip.bytes());
  if (!clip.is_image()) {
    json::Value header{{"t", "clip.text"}, {"id", id}, {"hash", hash}};
    proto::Bytes payload(clip.text.begin(), clip.text.end());
    WireMessage m(std::move(header), std::move(payload));
    co_await sender.send(std::move(m));
    co_return;
  }
  json::Value announce{{"t", "clip.image"}, {"id", id}, {"hash", hash}, {"mime", "image/png"}, {"size", clip.png.size()}};
  if (!co_await send_header(sender, std::move(announce))) co_return;
  std::uint64_t seq = 0;
  for (std::size_t pos = 0; pos < clip.png.size(); pos += CHUNK_SIZE) {
    std::size_t n = std::min(CHUNK_SIZE, clip.png.size() - pos);
    json::Value header{{"t", "chunk"}, {"id", id}, {"seq", seq++}};
    proto::Bytes payload(clip.png.begin() + static_cast<std::ptrdiff_t>(pos),
                         clip.png.begin() + static_cast<std::ptrdiff_t>(pos + n));
    WireMessage m(std::move(header), std::move(payload));
    if (!co_await sender.send(std::move(m))) co_return;
  }
  json::Value end{{"t", "end"}, {"id", id}, {"sha256", hash}};
  co_await send_header(sender, std::move(end));
}

net::awaitable<void> handle_file_accept(SessionContext& ctx, const WireMessage& m) {
  const std::string id = header_str(m, "id").value_or("");
  std::optional<OutgoingOffer> offer = take_offer_of(*ctx.engine, id, ctx.peer_id);
  if (!offer) co_return;
  if (offer->activity) offer->activity->answered = true;
  const std::uint64_t have = header_u64(m, "have").value_or(0);
  rt::spawn(ctx.engine->executor(),
            stream_file(ctx.engine, ctx.sender, id, offer->path, offer->name, offer->size, have, offer->activity),
            "file stream");
}

void handle_file_reject(SessionContext& ctx, const WireMessage& m) {
  const std::string id = header_str(m, "id").value_or("");
  std::optional<OutgoingOffer> offer = take_offer_of(*ctx.engine, id, ctx.peer_id);
  if (offer) emit_event(*ctx.engine, ev::FileFailed{id, offer->name, "对方拒绝"});
}

void cancel_transfer(Engine& e, const std::string& peer, const std::string& id) {
  e.cancelled_transfers.with([&](std::set<std::string>& c) { c.insert(id); });
  wake_cancelled_streams(e, id);
  auto offer = take_offer(e, id);
  auto pull = e.pending_pulls.with([&](std::map<std::string, PullRecord>& p) { return take_entry(p, id); });
  if (std::optional<SessionSender> sender = session_sender(e, peer)) {
    sender->try_send(WireMessage(json::Value{{"t", "file.cancel"}, {"id", id}}));
  }
  finish_transfer(e, id, TransferOutcome::failure("已取消"));
}

bool cancel_pull_stream(Engine& e, const std::string& peer, const std::string& id) {
  bool active = e.active_pulls.with(
      [&](std::set<std::pair<std::string, std::string>>& pulls) { return pulls.count({peer, id}) > 0; });
  if (!active) return false;
  e.cancelled_transfers.with([&](std::set<std::string>& c) { c.insert(id); });
  wake_cancelled_streams(e, id);
  return true;
}

}  // namespace zelto
