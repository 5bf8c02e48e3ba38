/*
 * Builds the requests a scripted peer sends without a session: the probe greeting, the adb_wake
 * and adb_pair messages, and a clip.text message with its payload. The wake MAC is computed in
 * `wake_mac` and reused by `adb_wake_message`, so a test can check the PC's view of the same
 * bytes.
 */
#include "tests/support/peer/peer_messages.hpp"

#include <chrono>

namespace zelto::test {

json::Value probe_greeting() {
  return json::Value{{"id", "probe"}, {"nonce", crypto::base64_encode(crypto::Bytes(32, 0))}, {"t", "hello"}, {"v", 1}};
}

crypto::Digest wake_mac(crypto::ByteView psk, std::uint64_t port, std::uint64_t ts) {
  std::string port_text = std::to_string(port);
  std::string ts_text = std::to_string(ts);
  // The three parts are hashed back to back, so port 1716 and ts 100 give a MAC over
  // "wake1716100".
  return crypto::hmac_sha256(psk, {crypto::as_bytes("wake"), crypto::as_bytes(port_text), crypto::as_bytes(ts_text)});
}

json::Value adb_wake_message(const PeerIdentity& me, std::optional<std::uint64_t> port, std::uint64_t ts) {
  // Throws when the identity's psk is empty or not 32 bytes, so an unpaired identity cannot build
  // a wake message.
  crypto::Bytes psk = me.psk_bytes();
  // With no port the MAC covers "0" while the "port" key is left out of the message.
  crypto::Digest mac = wake_mac(psk, port.value_or(0), ts);
  json::Value m{{"id", me.id}, {"mac", crypto::base64_encode(mac)}, {"t", "adb_wake"}, {"ts", ts}};
  if (port) m["port"] = *port;
  return m;
}

json::Value adb_pair_message(const std::string& name, std::uint64_t pair_port,
                             std::optional<std::uint64_t> connect_port) {
  json::Value m{{"name", name}, {"pair_port", pair_port}, {"t", "adb_pair"}};
  if (connect_port) m["connect_port"] = *connect_port;
  return m;
}

std::uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds since the epoch; the sub-second part is dropped by the cast.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

proto::WireMessage clip_text_message(std::string_view text, std::optional<std::string> id) {
  // The hash is the lower-case SHA-256 hex of the same bytes that go out as the payload.
  json::Value h{{"hash", crypto::sha256_hex(crypto::as_bytes(text))},
                {"id", id ? *id : crypto::random_hex_id()},
                {"t", "clip.text"}};
  auto bytes = crypto::as_bytes(text);
  return proto::WireMessage(std::move(h), crypto::Bytes(bytes.begin(), bytes.end()));
}

}  // namespace zelto::test
