#pragma once
// A phone or another PC speaking the LAN protocol over blocking sockets, for
// loopback tests of the engine and for the command-line test peer.
//
// Every step of the protocol is a public call, so a test can take the path a
// well-behaved peer takes (client_handshake, server_handshake) or stop halfway
// and do something wrong on purpose: a short nonce, the wrong key, no auth,
// another kind in place of auth, malformed bytes. Every wait has a time limit;
// a broken expectation throws zelto::Error with a text that says what arrived.
//
// Only 127.0.0.1 is used by the tests; the command-line peer may pass a host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/blocking_io.hpp"
#include "core/protocol/frame.hpp"
#include "tests/support/peer/peer_identity.hpp"

namespace zelto::test {

using Millis = std::chrono::milliseconds;
using proto::WireMessage;

inline constexpr Millis DEFAULT_LIMIT{5000};

// Which side of the key derivation this peer is: the client opened the TCP
// connection and seals with bytes 0-31 of the session keys, the server with
// bytes 32-63.
enum class Role { Client, Server };

// How to run a handshake; the defaults are what a correct peer does.
struct HandshakePlan {
  std::size_t nonce_len = 32;          // length of the nonce this side sends
  std::optional<std::string> psk;      // base64 key to derive with instead of the identity's
  std::function<void(json::Value&)> edit_hello;  // changes our hello (client) or answer (server) before it is sent
  bool send_auth = true;               // false: never send our auth
  std::string auth_kind = "auth";      // the kind of our first sealed message
  Millis limit = DEFAULT_LIMIT;        // for each wait
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerIdentity me);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  PeerIdentity& identity() { return me_; }
  const PeerIdentity& identity() const { return me_; }

  // --- connection --------------------------------------------------------
  // `source`: the local address to connect from (127.0.0.2 and the like).
  void connect(std::uint16_t port, Millis limit = DEFAULT_LIMIT, const std::string& host = "127.0.0.1",
               const std::string& source = {});
  // Listens on 127.0.0.1 with a free port and returns it.
  std::uint16_t listen();
  // Accepts one connection on the listening socket.
  void accept(Millis limit = DEFAULT_LIMIT);
  // Closes the connection (the listening socket stays); sealed state is dropped.
  void close();
  bool is_connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // --- plain frames ------------------------------------------------------
  void send_plain(const json::Value& v);
  // Bytes as they are, for malformed frames.
  void send_raw(crypto::ByteView bytes);
  json::Value recv_plain(Millis limit = DEFAULT_LIMIT);

  // The other side closes the connection within `limit` and nothing else
  // arrives first. Sealed pings are answered and skipped when auto-pong is on.
  void expect_closed(Millis limit = DEFAULT_LIMIT);
  // Nothing arrives and the connection stays open for `limit` (pings as above).
  void expect_silence(Millis limit);
  // True as soon as bytes (or the end of the stream) can be read.
  bool wait_readable(Millis limit);

  // --- handshake, client side --------------------------------------------
  // hello -> hello answer -> keys -> the other side's auth -> our auth.
  // Returns the other side's auth.
  WireMessage client_handshake(const HandshakePlan& plan = {});
  // Sends {"id","nonce","t":"hello","v":1} with a fresh nonce of `nonce_len`
  // bytes; returns the nonce.
  crypto::Bytes send_hello(std::size_t nonce_len = 32, const std::function<void(json::Value&)>& edit = {});
  // Reads the answer; "session refused: <json>" unless its t is "hello".
  json::Value read_hello_answer(Millis limit = DEFAULT_LIMIT);

  // --- handshake, server side --------------------------------------------
  // hello -> our answer -> keys -> our auth (counter 0) -> the client's auth.
  // Returns the client's auth (or a default message when it is not read).
  WireMessage server_handshake(const HandshakePlan& plan = {});
  // Reads the client's hello ("expected hello" for any other kind) and keeps its nonce.
  json::Value read_hello(Millis limit = DEFAULT_LIMIT);
  // Sends {"id","nonce","t":"hello","v":1}; returns the nonce.
  crypto::Bytes answer_hello(std::size_t nonce_len = 32, const std::function<void(json::Value&)>& edit = {});

  // --- both sides --------------------------------------------------------
  // Derives the session keys from the two nonces exchanged so far and starts
  // sealed framing with both counters at 0.
  void start_sealed(Role role, const std::optional<std::string>& psk_override = {});
  bool is_sealed() const { return send_dir_.has_value(); }
  // Our auth: {"name","platform","t":kind}.
  void send_auth(const std::string& kind = "auth");
  // The other side's first sealed message; "expected auth, got <header>" otherwise.
  WireMessage read_auth(Millis limit = DEFAULT_LIMIT);

  const json::Value& peer_hello() const { return peer_hello_; }
  const crypto::Bytes& client_nonce() const { return client_nonce_; }
  const crypto::Bytes& server_nonce() const { return server_nonce_; }

  // --- sealed messages ---------------------------------------------------
  void send(const WireMessage& m);
  void send(json::Value header, crypto::Bytes payload = {});
  // The next sealed message, whatever it is.
  WireMessage recv(Millis limit = DEFAULT_LIMIT);
  // The next message must be of `kind`; pings before it are answered and
  // skipped when auto-pong is on.
  WireMessage expect(const std::string& kind, Millis limit = DEFAULT_LIMIT);
  // Skips (but records) messages until one matches; pings are answered when
  // auto-pong is on. "timed out waiting for <what>" when none comes.
  WireMessage wait_for(const std::function<bool(const WireMessage&)>& match, const std::string& what,
                       Millis limit = DEFAULT_LIMIT);
  WireMessage wait_for(const std::string& kind, Millis limit = DEFAULT_LIMIT);

  void set_auto_pong(bool on) { auto_pong_ = on; }
  // Off: received messages are not kept (long transfers in benchmarks).
  void set_recording(bool on) { recording_ = on; }
  // Every sealed message received, in order.
  const std::vector<WireMessage>& received() const { return received_; }
  std::uint64_t send_counter() const;
  std::uint64_t recv_counter() const;
  // The sealed directions themselves, for a tool that frames bulk data on its
  // own threads (the benchmark). Nothing else may use the connection meanwhile.
  proto::SealedDirection& send_direction();
  proto::SealedDirection& recv_direction();

 private:
  enum class Arrival { Nothing, Data, Closed };
  Arrival wait_arrival(Millis limit);
  void need_connection() const;
  void need_sealed() const;
  // Answers a ping when auto-pong is on; true when the message was one.
  bool absorb_ping(const WireMessage& m);

  PeerIdentity me_;
  int fd_ = -1;
  int listen_fd_ = -1;
  crypto::Bytes client_nonce_;
  crypto::Bytes server_nonce_;
  json::Value peer_hello_;
  std::optional<proto::SealedDirection> send_dir_;
  std::optional<proto::SealedDirection> recv_dir_;
  std::vector<WireMessage> received_;
  bool auto_pong_ = false;
  bool recording_ = true;
};

// The compact JSON text of a message header, for error texts and logs.
std::string describe(const WireMessage& m);

}  // namespace zelto::test
