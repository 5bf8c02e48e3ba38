#pragma once
// The PC's side of one pairing exchange, built straight on the crypto
// functions, so the requester of peer_pairing can be checked against a
// responder that does not share its code.
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::test {

struct ResponderPlan {
  std::vector<crypto::Bytes> tokens;  // live QR tokens
  bool accept_code = true;            // the user's answer in mode "code"
  bool corrupt_proof = false;         // pair_ok carries a wrong PC proof
  Millis limit = DEFAULT_LIMIT;
};

struct PairResponse {
  json::Value request;  // the requester's pair message
  std::string code;     // pairing_code of the transcript
  bool accepted = false;
  std::string psk;      // standard base64, when accepted
};

// Reads the pair request on `pc`'s connection, answers with a fresh key and
// nonce, decides (mode "qr": the proof against the tokens; mode "code": the
// plan's answer) and sends pair_ok or pair_rejected.
PairResponse respond_to_pairing(ScriptedPeer& pc, const ResponderPlan& plan);

}  // namespace zelto::test
