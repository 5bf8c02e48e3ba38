#pragma once
// Messages a scripted peer sends: the one-shot plain requests (probe, adb_wake,
// adb_pair) and the sealed messages tests use most.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/crypto.hpp"
#include "core/protocol/frame.hpp"
#include "tests/support/peer/peer_identity.hpp"

namespace zelto::test {

// The greeting of a LAN probe: {"id":"probe","nonce":<32 zero bytes>,"t":"hello","v":1}.
json::Value probe_greeting();

// The MAC of an adb_wake: HMAC-SHA256 under the psk over "wake" || decimal
// port || decimal ts (no sign, no leading zeros).
crypto::Digest wake_mac(crypto::ByteView psk, std::uint64_t port, std::uint64_t ts);

// {"id","mac","port","t":"adb_wake","ts"} signed with the identity's psk.
// Without a port the key is left out and the MAC is made over "0".
json::Value adb_wake_message(const PeerIdentity& me, std::optional<std::uint64_t> port, std::uint64_t ts);

// {"connect_port"?,"name","pair_port","t":"adb_pair"}.
json::Value adb_pair_message(const std::string& name, std::uint64_t pair_port,
                             std::optional<std::uint64_t> connect_port = {});

// The wall clock in Unix seconds.
std::uint64_t unix_now();

// "clip.text" {id, hash} with the text as payload; a fresh id unless given.
proto::WireMessage clip_text_message(std::string_view text, std::optional<std::string> id = {});

}  // namespace zelto::test
