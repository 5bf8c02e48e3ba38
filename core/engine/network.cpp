#include "core/engine/network.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/handshakes.hpp"
#include "core/engine/inbound.hpp"
#include "core/engine/outbound.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/spawn.hpp"

namespace zelto {

std::shared_ptr<Engine> start_engine_core(rt::Runtime& runtime, EngineOptions options) {
  Config config;
  try {
    config = load_config(options.data_dir);
  } catch (const json::DecodeError& e) {
    // As read_regular_file names its failures: "read <path>: <what>".
    throw ConfigUnusable("read " + (options.data_dir / "config.json").string(), e);
  } catch (const std::exception& e) {
    throw ConfigUnusable(full_error_text(e));
  }

  auto address = net::ip::make_address(options.bind_address);
  auto listener = std::make_shared<tcp::acceptor>(runtime.executor());
  boost::system::error_code ec;
  tcp::endpoint where(address, options.port);
  listener->open(where.protocol(), ec);
  rt::close_on_exec(*listener);
  // Linux keeps a restarted program from listening while the last run's
  // connections sit in TIME_WAIT unless this is set; a port that another
  // listener holds is still refused.
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) throw Error("open tcp", std::vector<std::string>{system_error_text(ec)});
  // With SO_REUSEADDR on both sides a taken port fails at listen, not at bind.
  listener->bind(where, ec);
  // A flood that fills the kernel's queue of connections not yet accepted
  // makes every other newcomer's SYN go unanswered for a second or more: a
  // long queue, which the accept loop empties in order, keeps a phone's
  // connection reaching the admission rule.
  if (!ec) listener->listen(1024, ec);
  if (ec) throw PortUnavailable("bind tcp", std::vector<std::string>{system_error_text(ec)});
  tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) throw Error(system_error_text(ec));

  auto engine = std::make_shared<Engine>(runtime, std::move(options), std::move(config));
  engine->port = local.port();
  rt::spawn(runtime.executor(), accept_loop(engine, listener), "accept loop");

  auto discovery = std::make_shared<udp::socket>(runtime.executor());
  udp::endpoint udp_where(address, engine->port);
  discovery->open(udp_where.protocol(), ec);
  rt::close_on_exec(*discovery);
  if (!ec) discovery->bind(udp_where, ec);
  if (ec) {
    engine->diag("[engine] discovery disabled: " + system_error_text(ec));
  } else {
    rt::spawn(runtime.executor(), discovery_responder(engine, discovery), "discovery responder");
  }
  // The last task the engine starts.
  if (engine->options.start_dialer) rt::spawn(runtime.executor(), outbound_dialer(engine), "outbound dialer");
  return engine;
}

net::awaitable<void> accept_loop(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::acceptor> listener) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await listener->async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      engine->diag("[engine] accept: " + system_error_text(ec));
      // A failure that persists (no free descriptors) must not spin a core.
      net::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::use_awaitable);
      continue;
    }
    rt::close_on_exec(socket);
    tcp::endpoint remote = socket.remote_endpoint(ec);
    // Anyone on the LAN can connect: only so many may be unauthenticated at
    // once, and an older one makes room for this one.
    std::shared_ptr<HandshakeSlot> slot = HandshakeSlot::take(engine, ip_text(remote));
    if (!slot) {
      socket.close(ec);
      continue;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    // A connection that makes room is cancelled, never closed under its own
    // pending read: its task closes the socket on the way out.
    slot->attach(rt::spawn(ex, serve_connection(engine, shared, remote, slot), "connection"));
  }
}

net::awaitable<void> serve_connection(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                      tcp::endpoint remote, std::shared_ptr<HandshakeSlot> slot) {
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);  // a failure is ignored
  // Anyone can make a connection fail before it authenticates: those lines
  // are bounded per period, a session's are not.
  auto tell = [&](const std::string& what) {
    std::string line = "[engine] " + endpoint_text(remote) + ": " + what;
    if (slot && !slot->was_authenticated())
      note_unauthenticated_end(engine, std::move(line));
    else
      engine->diag(std::move(line));
  };
  try {
    co_await handle_connection(engine, socket, remote, slot);
  } catch (const boost::system::system_error& e) {
    // Cancelled: it made room for a newcomer (counted) or the engine stops.
    if (e.code() != net::error::operation_aborted) tell(system_error_text(e.code()));
  } catch (const proto::StreamEnded&) {
    // The peer closed between two frames: an orderly end.
  } catch (const std::exception& e) {
    tell(full_error_text(e));
  }
  socket->close(ec);
}

std::optional<std::string> discovery_answer(Engine& e, std::string_view datagram) {
  json::Value request;
  try {
    request = json::parse(datagram);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;
  auto t = request.find("t");
  if (t == request.end() || !t->is_string() || t->get<std::string>() != "discover") return std::nullopt;
  // id, name, port, t, v: the sorted order is the order of the answer.
  json::Value answer{{"id", get_device_id(e)}, {"name", get_device_name(e)}, {"port", e.port}, {"t", "here"}, {"v", 1}};
  return json::to_compact(answer);
}

net::awaitable<void> discovery_responder(std::shared_ptr<Engine> engine, std::shared_ptr<udp::socket> socket) {
  // Linux truncates a datagram that does not fit silently: read into a buffer
  // larger than any UDP payload and compare the real length with the limit.
  std::vector<char> buffer(65536);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n =
        co_await socket->async_receive_from(net::buffer(buffer), from, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted) co_return;
    if (ec || n > MAX_DISCOVERY_DATAGRAM) continue;
    std::optional<std::string> answer = discovery_answer(*engine, std::string_view(buffer.data(), n));
    if (!answer) continue;
    co_await socket->async_send_to(net::buffer(*answer), from, net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace zelto
