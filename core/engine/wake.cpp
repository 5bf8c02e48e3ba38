/*
 * Answers two one-shot plain-frame requests. An adb_wake is looked up by peer id and checked by
 * verify_wake against the peer's base64 psk, the wall clock and the freshness window. It then
 * passes through first_acceptance, whose shared replay map lets only the first copy of a message
 * emit AdbWake, while every accepted copy is answered wake_ok. An adb_pair is only range-checked
 * and forwarded as an AdbPairHint event before its ok reply.
 */
#include "core/engine/wake.hpp"

#include <exception>

#include "core/crypto/crypto.hpp"
#include "core/engine/plain_fields.hpp"
#include "core/protocol/stream_io.hpp"

namespace zelto {

namespace {

// HMAC-SHA256 under the psk over "wake" || decimal port || decimal ts (no
// sign, no leading zeros).
crypto::Digest wake_mac(crypto::ByteView psk, std::uint64_t port, std::uint64_t ts) {
  // Port 5555 and ts 1700 enter the MAC as the separate texts "5555" and "1700" after "wake".
  const std::string port_text = std::to_string(port);
  const std::string ts_text = std::to_string(ts);
  return crypto::hmac_sha256(psk, {crypto::as_bytes("wake"), crypto::as_bytes(port_text), crypto::as_bytes(ts_text)});
}

// Absolute difference without unsigned wrap-around, so a time stamp ahead of the clock counts like
// one behind it: now 1000 and ts 1030 give 30, as do now 1030 and ts 1000.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The checks after the peer lookup, in order: the MAC's encoding, the clock,
// freshness, the psk, the MAC itself. Throws the first failure.
void verify_wake(Engine& e, const Peer& peer, std::uint64_t port, std::uint64_t ts, const std::string& mac_text) {
  crypto::Bytes mac = crypto::base64_decode(mac_text);
  std::optional<std::uint64_t> now = e.options.clocks.wall->unix_seconds();
  if (!now) throw Error("system clock is before 1970");
  // With a freshness of 60 s, ts may lie up to 60 s either side of now; 61 s off throws.
  if (distance(*now, ts) > static_cast<std::uint64_t>(e.options.timings.wake_freshness.count()))
    throw Error("stale wake");
  crypto::Bytes psk = crypto::base64_decode(peer.psk);
  if (!crypto::ct_equal(wake_mac(psk, port, ts), mac)) throw Error("bad wake mac");
}

// True the first time a message is accepted within the replay memory; the
// check and the insertion are one step, so two copies racing wake once.
bool first_acceptance(Engine& e, WakeKey key) {
  const auto now = e.options.clocks.steady->now();
  const auto freshness = static_cast<std::uint64_t>(e.options.timings.wake_freshness.count());
  // No Unix time (a clock before 1970) counts as not past any window.
  const std::uint64_t wall = e.options.clocks.wall->unix_seconds().value_or(0);
  auto forgotten = [&](const auto& entry) {
    const std::uint64_t ts = entry.first.ts;
    // The subtraction runs only when wall > ts, so a time stamp in the future, or a wall value of
    // 0, keeps the entry.
    const bool window_over = wall > ts && wall - ts > freshness;
    return entry.second <= now && window_over;
  };
  return e.recent_wakes.with([&](std::map<WakeKey, rt::SteadyClock::time_point>& seen) {
    // Expired entries are pruned inside the same locked section as the insertion, so the map holds
    // only recently accepted wakes.
    std::erase_if(seen, forgotten);
    // emplace returns false for a key already present, which is how a replay is told apart; the
    // stored value is when it may be forgotten, now + 121 s for a 60 s freshness.
    return seen.emplace(std::move(key), now + wake_replay_memory(e.options.timings.wake_freshness)).second;
  });
}

}  // namespace

net::awaitable<void> handle_adb_wake(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value first) {
  Engine& e = *engine;
  const std::string id = field_text(first, "id").value_or("");
  std::optional<Peer> peer = find_peer_copy(e, id);
  if (!peer) {
    json::Value refusal{{"code", "unknown_device"}, {"t", "wake_rejected"}};
    co_await proto::write_plain_frame(*socket, refusal);
    throw Error("wake from unknown device " + id);
  }

  const std::uint64_t port = field_unsigned(first, "port").value_or(0);
  const std::uint64_t ts = field_unsigned(first, "ts").value_or(0);
  const std::string mac = field_text(first, "mac").value_or("");
  // The refusal is sent after the try block because co_await may not appear in a catch handler;
  // the exception is kept and rethrown once the reply is written.
  std::exception_ptr refused;
  try {
    verify_wake(e, *peer, port, ts, mac);
  } catch (const std::exception&) {
    refused = std::current_exception();
  }
  if (refused) {
    json::Value refusal{{"code", "bad_request"}, {"t", "wake_rejected"}};
    co_await proto::write_plain_frame(*socket, refusal);
    std::rethrow_exception(refused);
  }

  // The key is id, ts and mac, so a repeated message still gets wake_ok below but emits nothing.
  if (first_acceptance(e, WakeKey{id, ts, mac})) {
    emit_event(e, ev::AdbWake{peer->id, peer->display_name(), ip_text(remote) + ":" + std::to_string(port)});
  }
  json::Value ok{{"t", "wake_ok"}};
  co_await proto::write_plain_frame(*socket, ok);
}

net::awaitable<void> handle_adb_pair(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value first) {
  std::optional<std::uint64_t> pair_port = field_unsigned(first, "pair_port");
  if (!pair_port || *pair_port > 65535) throw Error("adb_pair without pair_port");
  std::optional<std::uint16_t> connect_port;
  // An absent or out-of-range connect_port is left empty instead of failing the request.
  if (auto p = field_unsigned(first, "connect_port"); p && *p <= 65535) connect_port = static_cast<std::uint16_t>(*p);

  emit_event(*engine, ev::AdbPairHint{field_text(first, "name").value_or(""), ip_text(remote),
                                      static_cast<std::uint16_t>(*pair_port), connect_port});
  json::Value ok{{"t", "ok"}};
  co_await proto::write_plain_frame(*socket, ok);
}

}  // namespace zelto
