#pragma once
// Pairing of a new phone (QR token) or PC (six-digit code) on a connection
// whose first frame is a "pair" request.
#include <string_view>

#include "core/crypto/crypto.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/handshakes.hpp"

namespace zelto {

// Runs the whole exchange: key agreement, the QR proof or the user's answer,
// then the new Peer is saved before the requester is told "pair_ok" (and taken
// back when that cannot be written). A request whose claim `slot` refuses is
// answered `pair_rejected` before any key agreement. Returns after a pairing
// or such a refusal; throws the error that ended it otherwise. A QR token is
// used up by a pairing that succeeds only.
net::awaitable<void> handle_pair_request(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                         tcp::endpoint remote, json::Value first,
                                         std::shared_ptr<HandshakeSlot> slot = nullptr);

// SHA-256 of the requester's public key (as it sent it) || the PC's public key
// || the requester's nonce || the PC's nonce.
crypto::Digest pairing_transcript(crypto::ByteView requester_pub, crypto::ByteView pc_pub,
                                  crypto::ByteView requester_nonce, crypto::ByteView pc_nonce);

// A QR-mode proof: HMAC-SHA256 under the token over `side` ("client" for the
// requester, "server" for the PC) || transcript.
crypto::Digest pairing_proof(crypto::ByteView token, std::string_view side, const crypto::Digest& transcript);

}  // namespace zelto
