#include "core/engine/session.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/engine/dispatch.hpp"
#include "core/engine/fs_requests.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"

namespace zelto {

net::awaitable<void> session_writer(std::shared_ptr<tcp::socket> socket, proto::SealedDirection dir,
                                    SessionReceiver queue, std::chrono::milliseconds stall_limit) {
  for (;;) {
    std::optional<proto::WireMessage> m = co_await queue.recv();
    if (!m) co_return;
    bool failed = false;
    try {
      co_await rt::with_timeout(proto::write_frame(*socket, dir, *m), stall_limit);
    } catch (const Error&) {
      failed = true;  // a write error, or a peer that stopped reading
    }
    if (failed) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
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

  SessionContext ctx;
  ctx.engine = engine;
  ctx.peer_id = peer_id;
  ctx.session_id = sid;
  ctx.sender = tx;

  std::exception_ptr failure;
  try {
    for (;;) {
      proto::WireMessage m;
      try {
        m = co_await rt::with_timeout(proto::read_frame(*socket, reader), e.options.timings.idle);
      } catch (const rt::TimeoutError&) {
        throw Error("idle timeout");
      }
      // Replaced by a newer session or removed by unpairing: end quietly.
      if (!session_is_current(e, peer_id, sid)) break;
      co_await dispatch_message(ctx, std::move(m));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  writer_task.abort();
  pinger.abort();
  close_socket(*socket);
  drop_incoming_transfers(e, ctx.incoming);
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
