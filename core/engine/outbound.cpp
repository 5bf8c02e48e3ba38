/*
 * Dials other PCs on a timer and runs a session over each link it makes. Each pass takes
 * configured peers on the windows platform that have a last address. It keeps only those whose id
 * sorts after ours and that have neither a session nor a dial under way. It marks each in
 * Engine::dialling and spawns connect_peer for it. connect_peer resolves and connects, exchanges
 * plain hellos, derives keys from the PSK and both nonces, exchanges sealed auth frames under the
 * outbound handshake timeout, and then runs the session. Failures go to the diagnostics stream,
 * except cancellation, which ends the task.
 */
#include "core/engine/outbound.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/engine/plain_fields.hpp"
#include "core/engine/session.hpp"
#include "core/json/writer.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"

namespace zelto {

namespace {

// Takes the peer out of Engine::dialling when its connection task ends, on
// every path out of it (errors, the session's end, a cancelled task).
class DiallingMark {
 public:
  DiallingMark(std::shared_ptr<Engine> engine, std::string id) : engine_(std::move(engine)), id_(std::move(id)) {}
  // The engine is held by shared_ptr, so the set is still there when a cancelled task is torn down
  // and this erase runs.
  ~DiallingMark() {
    engine_->dialling.with([&](std::set<std::string>& d) { d.erase(id_); });
  }
  DiallingMark(const DiallingMark&) = delete;
  DiallingMark& operator=(const DiallingMark&) = delete;

 private:
  std::shared_ptr<Engine> engine_;
  std::string id_;
};

struct Candidate {
  std::string id;
  std::string addr;
  std::string psk;
};

// What the client side of the handshake leaves for the session run.
struct ClientLink {
  std::optional<proto::SealedDirection> reader;
  std::optional<proto::SealedDirection> writer;
  tcp::endpoint remote;
};

// Cancellation stays a system_error with operation_aborted so connect_peer can tell it apart and
// rethrow it; any other code becomes an Error carrying its text.
void throw_if(const boost::system::error_code& ec) {
  if (!ec) return;
  if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
  throw Error(system_error_text(ec));
}

// What a lookup task hands over to the attempt that waits for it.
struct LookupOutcome {
  std::vector<tcp::endpoint> endpoints;
  std::exception_ptr error;
};

// Catches everything so the waiting attempt receives the failure as an exception_ptr instead of
// losing it with this task.
net::awaitable<void> run_lookup(NameLookup lookup, std::string host, std::string port,
                                rt::OneShotSender<LookupOutcome> done) {
  LookupOutcome outcome;
  try {
    outcome.endpoints = co_await lookup(std::move(host), std::move(port));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  done.send(std::move(outcome));  // nobody may be waiting any more
}

bool has_session(Engine& e, const std::string& id) {
  return e.sessions.with([&](std::map<std::string, Session>& s) { return s.contains(id); });
}

// Connect, hello and auth as the connection's client: it sends with bytes
// 0-31 of the session keys and receives with bytes 32-63.
net::awaitable<ClientLink> client_handshake(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                            std::string address, crypto::Bytes psk, NameLookup lookup) {
  Engine& e = *engine;
  std::vector<tcp::endpoint> found = co_await dial_endpoints(address, lookup);
  boost::system::error_code ec;
  ClientLink link;
  // Tries each endpoint in order and yields the one that connected; an error from the last try is
  // thrown below.
  link.remote = co_await net::async_connect(*socket, found, net::redirect_error(net::use_awaitable, ec));
  rt::close_on_exec(*socket);
  throw_if(ec);
  socket->set_option(tcp::no_delay(true), ec);  // a failure is ignored

  crypto::Bytes client_nonce = crypto::random_bytes(32);
  json::Value hello{{"id", get_device_id(e)}, {"nonce", crypto::base64_encode(client_nonce)}, {"t", "hello"}, {"v", 1}};
  co_await proto::write_plain_frame(*socket, hello);
  json::Value answer = co_await proto::read_plain_frame(*socket);
  // A refusing server answers with a frame of another kind, and its compact text becomes the
  // error.
  if (field_text(answer, "t") != "hello") throw Error("session refused: " + json::to_compact(answer));
  // Any nonce length is taken on this side; the server checked ours.
  crypto::Bytes server_nonce = crypto::base64_decode(field_text(answer, "nonce").value_or(""));

  crypto::SessionKeys keys = crypto::session_keys(psk, client_nonce, server_nonce);
  link.writer.emplace(keys.client_to_server());
  link.reader.emplace(keys.server_to_client());
  proto::WireMessage auth(json::Value{{"name", get_device_name(e)}, {"platform", "windows"}, {"t", "auth"}});
  co_await proto::write_frame(*socket, *link.writer, auth);
  proto::WireMessage theirs = co_await proto::read_frame(*socket, *link.reader);
  // Only the kind of the peer's auth frame is checked; its fields are not read here.
  if (proto::message_kind(theirs) != "auth") throw Error("expected auth");
  co_return link;
}

net::awaitable<void> dial_and_run(std::shared_ptr<Engine> engine, std::string peer_id, std::string addr,
                                  std::string psk_text, NameLookup lookup) {
  Engine& e = *engine;
  // An inbound connection of the same peer may have registered meanwhile.
  if (has_session(e, peer_id)) co_return;
  const std::string address = dial_address(addr);
  crypto::Bytes psk = crypto::base64_decode(psk_text);

  auto socket = std::make_shared<tcp::socket>(e.executor());
  ClientLink link;
  try {
    // The timeout covers lookup, connect, hello and auth; the session that follows has no such
    // limit, and a timeout becomes an Error with a fixed message.
    link = co_await rt::with_timeout(client_handshake(engine, socket, address, std::move(psk), lookup),
                                     e.options.timings.outbound_handshake);
  } catch (const rt::TimeoutError&) {
    throw Error("连接超时");
  }
  // Recorded against the address actually connected, which for a name may be any of the resolved
  // endpoints.
  note_authenticated(e, peer_id, ip_text(link.remote));
  // The session's address is the one the connection reached.
  co_await run_session(engine, peer_id, link.remote, socket, std::move(*link.reader), std::move(*link.writer));
}

}  // namespace

// Splits at the last colon so a bracketed IPv6 host keeps its own colons: "[fe80::1]:4000" gives
// host "fe80::1" and port 4000. With no colon the port is empty and the call throws.
DialTarget parse_dial_target(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  DialTarget out;
  out.host = address.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  // At most five digits keeps stoul from overflowing; "70000" passes this test and is refused by
  // the bound below.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) throw Error("invalid port value");
  out.port = static_cast<std::uint16_t>(std::stoul(port));
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(out.host, ec);
  // A host that is no IP literal leaves ip empty, and dial_endpoints then looks the name up.
  if (!ec) out.ip = ip;
  return out;
}

net::awaitable<std::vector<tcp::endpoint>> system_lookup(std::string host, std::string port) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                               net::redirect_error(net::use_awaitable, ec));
  throw_if(ec);
  std::vector<tcp::endpoint> out;
  for (const auto& entry : found) out.push_back(entry.endpoint());
  co_return out;
}

net::awaitable<std::vector<tcp::endpoint>> dial_endpoints(std::string address, NameLookup lookup) {
  DialTarget target = parse_dial_target(address);
  if (target.ip) co_return std::vector<tcp::endpoint>{tcp::endpoint(*target.ip, target.port)};
  auto [done, result] = rt::make_oneshot<LookupOutcome>();
  auto ex = co_await net::this_coro::executor;
  std::string port = std::to_string(target.port);
  // The lookup runs as its own task, so if this attempt is cancelled by its timeout, that task
  // still ends and sends into a channel nobody reads.
  rt::spawn(ex, run_lookup(lookup, std::move(target.host), std::move(port), std::move(done)), "name lookup");
  std::optional<LookupOutcome> outcome = co_await result.recv();
  // recv yields nothing when the sender went away without sending.
  if (!outcome) throw Error("name lookup ended without a result");
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->endpoints);
}

std::string dial_address(std::string_view last_addr) {
  std::string out(last_addr);
  if (out.find(':') == std::string::npos) out += ":" + std::to_string(LAN_PORT);
  return out;
}

std::vector<std::string> dial_pass(const std::shared_ptr<Engine>& engine) {
  Engine& e = *engine;
  const std::string me = get_device_id(e);
  // Candidates are copied out under the config lock, so the dialling below runs without holding
  // it.
  std::vector<Candidate> candidates = e.config.with([](Config& c) {
    std::vector<Candidate> out;
    for (const Peer& p : c.peers) {
      if (p.platform == "windows" && p.last_addr) out.push_back({p.id, *p.last_addr, p.psk});
    }
    return out;
  });

  std::vector<std::string> started;
  for (Candidate& c : candidates) {
    // Only the PC whose id sorts first dials, so two PCs never dial each other.
    if (!(me < c.id)) continue;
    // A peer shown with a key mismatch is still dialled: failed key checks
    // of inbound hellos may come from anyone who knows its id.
    if (has_session(e, c.id)) continue;
    // insert reports false when a dial of this peer is already under way; the DiallingMark of the
    // spawned task removes the entry again.
    if (!e.dialling.with([&](std::set<std::string>& d) { return d.insert(c.id).second; })) continue;
    started.push_back(c.id);
    rt::spawn(e.executor(), connect_peer(engine, std::move(c.id), std::move(c.addr), std::move(c.psk)), "pc-link");
  }
  return started;
}

net::awaitable<void> outbound_dialer(std::shared_ptr<Engine> engine) {
  for (;;) {
    // The ids started are not needed here; each pass runs on its own, one dial period apart.
    dial_pass(engine);
    co_await rt::sleep_for(engine->options.timings.dial_period);
  }
}

net::awaitable<void> connect_peer(std::shared_ptr<Engine> engine, std::string peer_id, std::string addr,
                                  std::string psk, NameLookup lookup) {
  DiallingMark mark(engine, peer_id);
  try {
    co_await dial_and_run(engine, peer_id, addr, std::move(psk), lookup);
  } catch (const boost::system::system_error& x) {
    // Rethrown so a cancelled task ends as cancelled instead of leaving a diagnostics line.
    if (x.code() == net::error::operation_aborted) throw;
    engine->diag("[pc-link] " + addr + ": " + system_error_text(x.code()));
  } catch (const std::exception& x) {
    engine->diag("[pc-link] " + addr + ": " + full_error_text(x));
  }
}

}  // namespace zelto
