/*
 * Implements the scripted peer over blocking POSIX sockets: a connection comes from connect, or
 * from listen and accept on loopback; the handshake then uses plain frames, and sealed frames
 * follow once start_sealed has derived both directions from the two nonces. The order is enforced
 * only by need_connection and need_sealed, which throw when a call comes too early. close drops
 * every piece of per-connection state (nonces, peer hello, keys) but keeps the listening socket.
 * Waits fix a deadline once and recompute the time left on each pass, so retries after EINTR or
 * answered pings never stretch the caller's limit.
 */
#include "tests/support/peer/scripted_peer.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto::test {

namespace {

using Clock = std::chrono::steady_clock;
namespace blocking = proto::blocking;

// Writes go to a peer that reads promptly; this only bounds a stuck test.
constexpr Millis WRITE_LIMIT{10000};

// Clamped to 0 because poll treats a negative timeout as waiting forever; 0 makes it return at
// once.
Millis left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left.count() > 0 ? left : Millis{0};
}

// Non-objects, missing keys and non-string values all give "", so a malformed answer fails the
// kind check instead of throwing from find.
std::string text_field_of(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json::Value hello_message(const std::string& id, const crypto::Bytes& nonce) {
  return json::Value{{"id", id}, {"nonce", crypto::base64_encode(nonce)}, {"t", "hello"}, {"v", 1}};
}

}  // namespace

std::string describe(const WireMessage& m) {
  std::string s = json::to_compact(m.header);
  if (!m.payload.empty()) s += " + " + std::to_string(m.payload.size()) + " payload bytes";
  return s;
}

ScriptedPeer::ScriptedPeer(PeerIdentity me) : me_(std::move(me)) {}

ScriptedPeer::~ScriptedPeer() {
  close();
  // The listening socket outlives close(), so it is closed only here.
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// --- connection ------------------------------------------------------------

void ScriptedPeer::connect(std::uint16_t port, Millis limit, const std::string& host, const std::string& source) {
  // Drops any earlier connection and its sealed state before connecting.
  close();
  fd_ = blocking::connect_tcp(host, port, limit, source);
}

std::uint16_t ScriptedPeer::listen() {
  // listen may be called again; the earlier listening socket is replaced.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw Error("socket: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back below with getsockname.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw Error("listen on 127.0.0.1: " + os_error_text(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void ScriptedPeer::accept(Millis limit) {
  if (listen_fd_ < 0) throw Error("accept without listen");
  // The earlier connection is dropped even if no new one arrives in time.
  close();
  pollfd p{listen_fd_, POLLIN, 0};
  const auto deadline = Clock::now() + limit;
  while (true) {
    // EINTR loops back and polls again with the time left on the same deadline.
    int r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
    if (r > 0) break;
    if (r == 0) throw Error("no connection within " + std::to_string(limit.count()) + " ms");
    if (errno != EINTR) throw Error("poll: " + os_error_text(errno));
  }
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) throw Error("accept: " + os_error_text(errno));
}

void ScriptedPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  send_dir_.reset();
  recv_dir_.reset();
  client_nonce_.clear();
  server_nonce_.clear();
  peer_hello_ = json::Value();
}

void ScriptedPeer::need_connection() const {
  if (fd_ < 0) throw Error("not connected");
}

void ScriptedPeer::need_sealed() const {
  need_connection();
  if (!send_dir_) throw Error("no session keys yet");
}

// --- plain frames ----------------------------------------------------------

void ScriptedPeer::send_plain(const json::Value& v) {
  need_connection();
  blocking::write_plain_frame(fd_, v, WRITE_LIMIT);
}

void ScriptedPeer::send_raw(crypto::ByteView bytes) {
  need_connection();
  blocking::write_all(fd_, bytes.data(), bytes.size(), WRITE_LIMIT);
}

json::Value ScriptedPeer::recv_plain(Millis limit) {
  need_connection();
  return blocking::read_plain_frame(fd_, limit);
}

// A 1-byte MSG_PEEK tells data from an orderly close without consuming anything, so the next frame
// read still sees that byte. ECONNRESET counts as closed; EAGAIN after a readable poll loops back
// to poll.
ScriptedPeer::Arrival ScriptedPeer::wait_arrival(Millis limit) {
  need_connection();
  const auto deadline = Clock::now() + limit;
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
    if (r == 0) return Arrival::Nothing;
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error("poll: " + os_error_text(errno));
    }
    std::uint8_t b;
    ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Arrival::Data;
    if (n == 0) return Arrival::Closed;
    if (errno == ECONNRESET) return Arrival::Closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw Error("recv: " + os_error_text(errno));
  }
}

// True for Closed as well, so the caller's next read reports the close.
bool ScriptedPeer::wait_readable(Millis limit) { return wait_arrival(limit) != Arrival::Nothing; }

void ScriptedPeer::expect_closed(Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    switch (wait_arrival(left_until(deadline))) {
      case Arrival::Nothing:
        throw Error("connection still open after " + std::to_string(limit.count()) + " ms");
      case Arrival::Closed:
        return;
      case Arrival::Data:
        // With a sealed session and auto-pong, a whole message is read to see whether it is a
        // ping; the read gets at least 1000 ms, so with 50 ms left a frame already arriving can
        // still be read whole.
        if (is_sealed() && auto_pong_) {
          WireMessage m = recv(std::max(left_until(deadline), Millis{1000}));
          if (absorb_ping(m)) continue;
          throw Error("expected the connection to close, got " + describe(m));
        }
        // The bytes are read only to put their count in the error text.
        std::uint8_t buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        throw Error("expected the connection to close, got " + std::to_string(n) + " bytes");
    }
  }
}

void ScriptedPeer::expect_silence(Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    switch (wait_arrival(left_until(deadline))) {
      case Arrival::Nothing:
        return;
      case Arrival::Closed:
        throw Error("connection closed during a silence");
      case Arrival::Data:
        if (is_sealed() && auto_pong_) {
          WireMessage m = recv(std::max(left_until(deadline), Millis{1000}));
          if (absorb_ping(m)) continue;
          throw Error("expected silence, got " + describe(m));
        }
        throw Error("expected silence, got data");
    }
  }
}

// --- handshake -------------------------------------------------------------

crypto::Bytes ScriptedPeer::send_hello(std::size_t nonce_len, const std::function<void(json::Value&)>& edit) {
  // Any length is sent, so a test can send a short nonce.
  client_nonce_ = crypto::random_bytes(nonce_len);
  json::Value hello = hello_message(me_.id, client_nonce_);
  // Applied after the standard fields are set, so a test can change or remove any of them.
  if (edit) edit(hello);
  send_plain(hello);
  return client_nonce_;
}

json::Value ScriptedPeer::read_hello_answer(Millis limit) {
  json::Value answer = recv_plain(limit);
  if (text_field_of(answer, "t") != "hello") throw Error("session refused: " + json::to_compact(answer));
  try {
    // The length is not checked here, unlike read_hello, which requires 32 bytes.
    server_nonce_ = crypto::base64_decode(text_field_of(answer, "nonce"));
  } catch (const std::exception& e) {
    throw Error("hello answer nonce", e);
  }
  // Kept only once the nonce has decoded.
  peer_hello_ = answer;
  return answer;
}

json::Value ScriptedPeer::read_hello(Millis limit) {
  json::Value hello = recv_plain(limit);
  if (text_field_of(hello, "t") != "hello") throw Error("expected hello, got " + json::to_compact(hello));
  crypto::Bytes nonce;
  try {
    nonce = crypto::base64_decode(text_field_of(hello, "nonce"));
  } catch (const std::exception& e) {
    throw Error("hello nonce", e);
  }
  if (nonce.size() != 32) throw Error("bad nonce");
  client_nonce_ = std::move(nonce);
  peer_hello_ = hello;
  return hello;
}

crypto::Bytes ScriptedPeer::answer_hello(std::size_t nonce_len, const std::function<void(json::Value&)>& edit) {
  server_nonce_ = crypto::random_bytes(nonce_len);
  json::Value answer = hello_message(me_.id, server_nonce_);
  if (edit) edit(answer);
  send_plain(answer);
  return server_nonce_;
}

// Uses whichever nonces the hello exchange stored. The client seals with client_to_server and
// opens with server_to_client, and the server the reverse. received_ is cleared so received()
// holds this session's messages only.
void ScriptedPeer::start_sealed(Role role, const std::optional<std::string>& psk_override) {
  need_connection();
  crypto::Bytes psk;
  if (psk_override) {
    // A bad base64 override throws from the decoder before any keys are set.
    psk = crypto::base64_decode(*psk_override);
  } else {
    psk = me_.psk_bytes();
  }
  crypto::SessionKeys keys = crypto::session_keys(psk, client_nonce_, server_nonce_);
  bool client = role == Role::Client;
  send_dir_.emplace(client ? keys.client_to_server() : keys.server_to_client());
  recv_dir_.emplace(client ? keys.server_to_client() : keys.client_to_server());
  received_.clear();
}

void ScriptedPeer::send_auth(const std::string& kind) {
  send(json::Value{{"name", me_.name}, {"platform", me_.platform}, {"t", kind}});
}

WireMessage ScriptedPeer::read_auth(Millis limit) {
  WireMessage m = recv(limit);
  if (proto::message_kind(m) != "auth") throw Error("expected auth, got " + describe(m));
  return m;
}

WireMessage ScriptedPeer::client_handshake(const HandshakePlan& plan) {
  send_hello(plan.nonce_len, plan.edit_hello);
  read_hello_answer(plan.limit);
  start_sealed(Role::Client, plan.psk);
  // The client reads the server's auth before sending its own.
  WireMessage auth = read_auth(plan.limit);
  if (plan.send_auth) send_auth(plan.auth_kind);
  return auth;
}

WireMessage ScriptedPeer::server_handshake(const HandshakePlan& plan) {
  read_hello(plan.limit);
  answer_hello(plan.nonce_len, plan.edit_hello);
  start_sealed(Role::Server, plan.psk);
  // The server sends its auth first, then reads the client's.
  if (plan.send_auth) send_auth(plan.auth_kind);
  return read_auth(plan.limit);
}

// --- sealed messages -------------------------------------------------------

void ScriptedPeer::send(const WireMessage& m) {
  need_sealed();
  blocking::write_frame(fd_, *send_dir_, m, WRITE_LIMIT);
}

void ScriptedPeer::send(json::Value header, crypto::Bytes payload) {
  send(WireMessage(std::move(header), std::move(payload)));
}

WireMessage ScriptedPeer::recv(Millis limit) {
  need_sealed();
  WireMessage m = blocking::read_frame(fd_, *recv_dir_, limit);
  // With recording off, messages are returned but not kept.
  if (recording_) received_.push_back(m);
  return m;
}

// Errors sending the pong are swallowed; the message still counts as absorbed.
bool ScriptedPeer::absorb_ping(const WireMessage& m) {
  if (!auto_pong_ || proto::message_kind(m) != "ping") return false;
  try {
    send(json::Value{{"t", "pong"}});
  } catch (const Error&) {
    // The other side is going away; the next read reports it.
  }
  return true;
}

WireMessage ScriptedPeer::expect(const std::string& kind, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Each read gets only the time left, so skipped pings do not extend the limit.
    WireMessage m = recv(left_until(deadline));
    if (proto::message_kind(m) == kind) return m;
    if (absorb_ping(m)) continue;
    throw Error("expected " + kind + ", got " + describe(m));
  }
}

WireMessage ScriptedPeer::wait_for(const std::function<bool(const WireMessage&)>& match, const std::string& what,
                                   Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    WireMessage m;
    try {
      m = recv(left_until(deadline));
    } catch (const blocking::TimedOut&) {
      throw Error("timed out waiting for " + what);
    }
    if (match(m)) return m;
    // A non-matching message is dropped here (recv has already recorded it when recording is on);
    // pings are answered on the way.
    absorb_ping(m);
  }
}

WireMessage ScriptedPeer::wait_for(const std::string& kind, Millis limit) {
  // The kind doubles as the description in the timeout text.
  return wait_for([&](const WireMessage& m) { return proto::message_kind(m) == kind; }, kind, limit);
}

proto::SealedDirection& ScriptedPeer::send_direction() {
  need_sealed();
  return *send_dir_;
}

proto::SealedDirection& ScriptedPeer::recv_direction() {
  need_sealed();
  return *recv_dir_;
}

// Counters exist only while sealed, so both throw before start_sealed or after close.
std::uint64_t ScriptedPeer::send_counter() const {
  need_sealed();
  return send_dir_->counter();
}

std::uint64_t ScriptedPeer::recv_counter() const {
  need_sealed();
  return recv_dir_->counter();
}

}  // namespace zelto::test
