#pragma once
// The requester side of pairing, as a phone or another PC runs it: the pair
// request with an ephemeral P-256 key, the PC's answer, the six-digit code, the
// QR proof, the check of the PC's proof and the derivation of the psk.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::test {

// What a pairing URI ("kelvornad://pair?v=1&h=..&p=..&id=..&n=..&t=..") carries.
struct PairingUri {
  std::vector<std::string> hosts;  // may be empty
  std::uint16_t port = 0;
  std::string pc_id;
  std::string pc_name;             // percent-decoded
  crypto::Bytes token;             // 32 bytes
};

// zelto::Error naming what is wrong for anything but a well-formed link.
PairingUri parse_pairing_uri(std::string_view uri);

// The values both sides derive from one exchange. The proofs are set only
// when a token is given (mode "qr").
struct PairingValues {
  crypto::Digest transcript{};
  std::string code;
  std::optional<crypto::Digest> client_proof;
  std::optional<crypto::Digest> server_proof;
  std::array<std::uint8_t, 32> psk{};
};

// transcript = SHA-256(requester pub || PC pub || requester nonce || server
// nonce); code = pairing_code(transcript); proofs = HMAC(token, "client" or
// "server" || transcript); psk = derive_psk(shared, token, transcript).
PairingValues pairing_values(crypto::ByteView requester_pub, crypto::ByteView pc_pub,
                             crypto::ByteView requester_nonce, crypto::ByteView server_nonce,
                             crypto::ByteView shared, std::optional<crypto::ByteView> token);

enum class PairMode { Qr, Code };
// The SEC1 form in which the requester sends its public key.
enum class PubForm { Uncompressed, Compressed, Compact };

struct PairPlan {
  std::optional<std::uint64_t> port;         // our own listening port (PC peers)
  PubForm pub_form = PubForm::Uncompressed;
  std::function<void(json::Value&)> edit;    // changes the request before it is sent
  Millis limit = DEFAULT_LIMIT;
};

// Runs on a connected ScriptedPeer; the psk of a successful pairing is stored
// into the peer's identity.
class PairingRequester {
 public:
  explicit PairingRequester(ScriptedPeer& peer) : peer_(peer) {}

  // Sends the pair request and reads the PC's pair message; returns the code
  // this side computed (mode "code" shows it to the user).
  std::string start(PairMode mode, const PairPlan& plan = {});
  // Mode "qr": sends {"mac": proof,"t":"pair_proof"} made with `token` (a
  // wrong token on purpose, if a test wants).
  void send_proof(crypto::ByteView token);
  // Reads pair_ok (true) or pair_rejected (false). On pair_ok in mode "qr"
  // the PC's proof must check out ("bad PC proof" otherwise); then the psk is
  // derived and stored.
  bool finish(Millis limit = DEFAULT_LIMIT);
  // start + send_proof + finish.
  bool pair_qr(crypto::ByteView token, const PairPlan& plan = {});

  const json::Value& pc_pair() const { return pc_pair_; }
  const PairingValues& values() const { return values_; }
  const std::string& psk() const { return psk_; }

 private:
  ScriptedPeer& peer_;
  PairMode mode_ = PairMode::Qr;
  crypto::P256KeyPair keys_{};
  crypto::Bytes sent_pub_;
  crypto::Bytes nonce_;
  crypto::Bytes pc_pub_;
  crypto::Bytes server_nonce_;
  std::array<std::uint8_t, 32> shared_{};
  crypto::Bytes token_;
  json::Value pc_pair_;
  PairingValues values_;
  std::string psk_;
};

}  // namespace zelto::test
