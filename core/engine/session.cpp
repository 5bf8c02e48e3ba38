#include "core/engine/session.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/engine/buffer_bin.hpp"
#include "core/engine/dispatch.hpp"
#include "core/engine/fs_requests.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"

namespace zelto {

namespace {

// Frame buffers kept for reuse: one being sealed, one waiting, one being
// written; and only up to this size.
constexpr std::size_t KEPT_FRAME_BUFFER = 2 * (CHUNK_SIZE + 4096);
constexpr std::size_t KEPT_FRAMES = 3;

// A sealed frame on its way to the socket: its bytes are the start of `bytes`.
struct SealedFrame {
  proto::Bytes bytes;
  std::size_t length = 0;
};

// Engine thread only: the frame buffers the socket writer has finished with.
struct FrameSpares {
  std::vector<proto::Bytes> kept;
  proto::Bytes take() {
    if (kept.empty()) return {};
    proto::Bytes b = std::move(kept.back());
    kept.pop_back();
    return b;
  }
  void give(proto::Bytes&& b) {
    if (kept.size() < KEPT_FRAMES && b.size() <= KEPT_FRAME_BUFFER) kept.push_back(std::move(b));
  }
};

// Writes sealed frames in order until the sealer is gone and every frame is
// written, or a write fails or stalls (the connection is then shut down so
// that the read side ends the session at once).
net::awaitable<void> frame_writer(std::shared_ptr<tcp::socket> socket, rt::SessionReceiver<SealedFrame> frames,
                                  std::chrono::milliseconds stall_limit, std::shared_ptr<FrameSpares> spares) {
  for (;;) {
    std::optional<SealedFrame> f = co_await frames.recv();
    if (!f) co_return;
    bool failed = false;
    try {
      std::span<const std::uint8_t> bytes(f->bytes.data(), f->length);
      co_await rt::with_timeout(proto::write_all(*socket, bytes), stall_limit);
    } catch (const Error&) {
      failed = true;  // a write error, or a peer that stopped reading
    }
    if (failed) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    spares->give(std::move(f->bytes));
  }
}

}  // namespace

net::awaitable<void> session_writer(std::shared_ptr<tcp::socket> socket, proto::SealedDirection dir,
                                    SessionReceiver queue, std::chrono::milliseconds stall_limit) {
  // Double buffering: the next frame is sealed while one is written.
  auto ex = co_await net::this_coro::executor;
  auto [to_socket, from_sealer] = rt::make_session_queue<SealedFrame>(ex, 1);
  auto spares = std::make_shared<FrameSpares>();
  rt::TaskHandle writing =
      rt::spawn(ex, frame_writer(socket, std::move(from_sealer), stall_limit, spares), "session frame writer");
  try {
    for (;;) {
      std::optional<proto::WireMessage> m = co_await queue.recv();
      if (!m) break;
      SealedFrame f;
      f.bytes = spares->take();
      f.length = dir.frame_into(*m, f.bytes);
      m.reset();  // a borrowed buffer goes back to its file stream now
      if (!co_await to_socket.send(std::move(f))) break;  // the socket writer failed
    }
  } catch (const boost::system::system_error& x) {
    // Aborted with the session: the frames not yet written are dropped.
    if (x.code() == net::error::operation_aborted) writing.abort();
    throw;
  }
}

net::awaitable<void> keep_alive(SessionSender sender, std::chrono::milliseconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(net::use_awaitable);
    proto::WireMessage ping(json::Value{{"t", "ping"}});
    if (!co_await sender.send(std::move(ping))) co_return;
    // Ticks that fell due while the queue was full follow back to back.
    next += period;
  }
}

void SessionStop::request(std::optional<std::string> why) {
  if (requested) return;
  requested = true;
  error = std::move(why);
  if (loop) loop->emit(net::cancellation_type::terminal);
}

bool shutdown_sessions(Engine& e, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<SessionStop>> runs = e.live_runs.close();
  auto stop_all = [runs] {
    for (const auto& stop : runs) stop->request(std::nullopt);
  };
  net::post(e.executor(), std::move(stop_all));
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!e.live_runs.wait_empty(limit)) return false;
  // The files they cut off are removed on the outside pool: their folders get
  // what is left of the time, and one that does not answer holds no longer.
  e.removals->wait_zero(std::max(until - std::chrono::steady_clock::now(), rt::Duration::zero()));
  return true;
}

namespace {

std::optional<Peer> copy_peer(Engine& e, const std::string& id) {
  return e.config.with([&](Config& c) -> std::optional<Peer> {
    const Peer* p = find_peer(c.peers, id);
    return p ? std::optional<Peer>(*p) : std::nullopt;
  });
}

void close_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// The receiving half of a session's connection.
struct ReadSide {
  std::shared_ptr<tcp::socket> socket;
  proto::SealedDirection reader;
};

// One sealed record (the bytes after its length), read into one of the
// session's spare chunk buffers when it is as large as a chunk.
net::awaitable<proto::Bytes> read_record(std::shared_ptr<ReadSide> side, std::shared_ptr<BufferBin> spare) {
  std::uint8_t len[4];
  co_await proto::read_exact(*side->socket, len, 4, false);
  const std::uint32_t n = proto::read_be32(len);
  proto::check_sealed_length(n);
  proto::Bytes record = n >= SPARE_BUFFER_LEAST ? spare->take() : proto::Bytes();
  record.resize(n);
  co_await proto::read_exact(*side->socket, record.data(), n, true);
  co_return record;
}

// Reads and dispatches frames until the connection ends, the session stops
// being the registered one or the peer closes between frames (orderly ends),
// or a stop is requested.
net::awaitable<void> read_loop(std::shared_ptr<SessionContext> ctx, std::shared_ptr<ReadSide> side) {
  Engine& e = *ctx->engine;
  while (!ctx->stop->requested) {
    proto::Bytes record;
    try {
      net::awaitable<proto::Bytes> read = read_record(side, ctx->spare_buffers);
      record = co_await rt::with_timeout(std::move(read), e.options.timings.idle);
    } catch (const rt::TimeoutError&) {
      throw Error("idle timeout");
    } catch (const proto::StreamEnded&) {
      co_return;  // the peer disconnected between two frames: an orderly end
    }
    // Opened in place: a chunk's bytes stay where they were read until the disk takes them.
    proto::OpenedMessage m = side->reader.open_in_place(std::move(record));
    // Replaced by a newer session or removed by unpairing: end quietly.
    if (!session_is_current(e, ctx->peer_id, ctx->session_id)) co_return;
    co_await dispatch_message(*ctx, std::move(m));
  }
}

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& x) {
    return x.code() == net::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Takes a run out of the engine's live runs however it ends.
struct LiveRun {
  Engine& e;
  std::uint64_t id;
  ~LiveRun() { e.live_runs.remove(id); }
};

}  // namespace

net::awaitable<void> run_session(std::shared_ptr<Engine> engine, std::string peer_id, tcp::endpoint remote,
                                 std::shared_ptr<tcp::socket> socket, proto::SealedDirection reader,
                                 proto::SealedDirection writer) {
  Engine& e = *engine;
  std::optional<Peer> peer = copy_peer(e, peer_id);
  if (!peer) throw Error("unknown device " + peer_id);

  auto [tx, rx] = rt::make_session_queue<proto::WireMessage>(e.executor(), e.options.timings.session_queue_capacity);
  const std::uint64_t sid = e.next_id.fetch_add(1);
  const std::string display = peer->display_name();

  auto ctx = std::make_shared<SessionContext>();
  ctx->engine = engine;
  ctx->peer_id = peer_id;
  ctx->session_id = sid;
  ctx->snippet_peer = peer->platform == "windows" && !peer->app;
  ctx->sender = tx;
  ctx->spare_buffers =
      std::make_shared<BufferBin>(SPARE_BUFFER_LEAST, e.options.timings.incoming_queue_bytes / CHUNK_SIZE + 2);
  // Registered before the session is, so the engine's shutdown reaches it;
  // once the shutdown has begun, no session starts.
  if (!e.live_runs.add(sid, ctx->stop)) co_return;
  LiveRun live{e, sid};

  std::optional<Session> replaced = e.sessions.with([&](std::map<std::string, Session>& s) {
    std::optional<Session> old;
    auto it = s.find(peer_id);
    if (it != s.end()) old.emplace(std::move(it->second));
    s.insert_or_assign(peer_id, Session{display, peer->platform, remote, tx, sid, peer->app.has_value()});
    return old;
  });
  if (replaced) {
    // The older session's run ends at its next inbound frame, which may never
    // come; what waits on that session ends now.
    const std::uint64_t replaced_id = replaced->id;
    replaced.reset();
    end_session_requests(e, replaced_id);
  }

  // The save writes and flushes config.json: not on the network thread.
  auto record_address = [&e, &peer_id, &remote] {
    e.config.with([&](Config& c) {
      for (auto& p : c.peers) {
        if (p.id != peer_id) continue;
        if (p.platform != "windows") p.last_addr = ip_text(remote);
        break;
      }
      try {
        save_config(c);
      } catch (const std::exception&) {
        // The change stays in memory and is written by the next save.
      }
    });
  };
  co_await rt::run_blocking(std::move(record_address));

  emit_event(e, ev::PeerConnected{peer_id, display, ip_text(remote)});
  auto ex = e.executor();
  rt::TaskHandle writer_task = rt::spawn(
      ex, session_writer(socket, std::move(writer), std::move(rx), e.options.timings.write_stall), "session writer");
  rt::TaskHandle pinger = rt::spawn(ex, keep_alive(tx, e.options.timings.ping_period), "keep-alive");

  // The loop runs as a task of its own so that a stop request can cancel
  // whatever it waits on: a read, room in a queue, a file's writer.
  auto side = std::make_shared<ReadSide>(ReadSide{socket, std::move(reader)});
  net::cancellation_signal cancel_loop;
  ctx->stop->loop = &cancel_loop;
  std::exception_ptr failure;
  try {
    co_await net::co_spawn(ex, read_loop(ctx, side), net::bind_cancellation_slot(cancel_loop.slot(), net::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  ctx->stop->loop = nullptr;
  if (ctx->stop->requested && (!failure || is_cancellation(failure))) {
    failure = ctx->stop->error ? std::make_exception_ptr(Error(*ctx->stop->error)) : nullptr;
  }

  writer_task.abort();
  pinger.abort();
  close_socket(*socket);
  // The files it cut off go on their folders' side, whenever those answer;
  // the page learns at once that the peer left (a quit waits for the
  // removals, within its limit, through Engine::removals).
  drop_incoming_transfers(e, ctx->incoming);
  bool was_current = e.sessions.with([&](std::map<std::string, Session>& s) {
    auto it = s.find(peer_id);
    if (it == s.end() || it->second.id != sid) return false;
    s.erase(it);
    return true;
  });
  // Also when the session was replaced or unpaired meanwhile: only this
  // session's requests end, never those of the newer session.
  end_session_requests(e, sid);
  if (was_current) emit_event(e, ev::PeerDisconnected{peer_id});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelto
