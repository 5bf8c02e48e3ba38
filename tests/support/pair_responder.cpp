/*
 * Plays the PC's side of pairing using the crypto functions directly. It reads the requester's
 * pair message, answers with a fresh P-256 key and nonce, and hashes a transcript of both keys and
 * both nonces. It then accepts or rejects according to the mode and reports the PSK when it
 * accepts.
 */
#include "tests/support/pair_responder.hpp"

#include "core/util/error.hpp"

namespace zelto::test {

namespace {

// Returns "" when the key is missing or its value is not a string, so the checks that follow
// compare empty text instead of throwing.
std::string text_of(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

PairResponse respond_to_pairing(ScriptedPeer& pc, const ResponderPlan& plan) {
  PairResponse r;
  r.request = pc.recv_plain(plan.limit);
  if (text_of(r.request, "t") != "pair") throw Error("responder: not a pair request");
  crypto::Bytes pub = crypto::base64_decode(text_of(r.request, "pub"));
  crypto::Bytes nonce = crypto::base64_decode(text_of(r.request, "nonce"));
  // The requester's nonce must be exactly 32 bytes long, the same size as the responder nonce made
  // below.
  if (nonce.size() != 32) throw Error("bad nonce");

  crypto::P256KeyPair mine = crypto::p256_keypair();
  crypto::Bytes server_nonce = crypto::random_bytes(32);
  auto shared = crypto::p256_shared_secret(mine.secret, pub);
  pc.send_plain(json::Value{{"id", pc.identity().id},
                            {"name", pc.identity().name},
                            {"nonce", crypto::base64_encode(server_nonce)},
                            {"platform", "windows"},
                            {"pub", crypto::base64_encode(mine.public_key)},
                            {"t", "pair"},
                            {"v", 1}});

  // The transcript is built in this order: requester key, responder key, requester nonce,
  // responder nonce. Both sides must hash these bytes in this same order for the code and the
  // proofs to agree.
  crypto::Bytes transcript_input = pub;
  transcript_input.insert(transcript_input.end(), mine.public_key.begin(), mine.public_key.end());
  transcript_input.insert(transcript_input.end(), nonce.begin(), nonce.end());
  transcript_input.insert(transcript_input.end(), server_nonce.begin(), server_nonce.end());
  crypto::Digest transcript = crypto::sha256(transcript_input);
  r.code = crypto::pairing_code(transcript);

  std::string mode = text_of(r.request, "mode");
  if (mode == "qr") {
    json::Value proof_frame = pc.recv_plain(plan.limit);
    crypto::Bytes mac = crypto::base64_decode(text_of(proof_frame, "mac"));
    for (const crypto::Bytes& token : plan.tokens) {
      // Each live token is tried as the key of an HMAC over "client" and the transcript, compared
      // in constant time. The first match is answered with the "server" HMAC under the same token.
      if (!crypto::ct_equal(crypto::hmac_sha256(token, {crypto::as_bytes("client"), transcript}), mac)) continue;
      crypto::Digest server_proof = crypto::hmac_sha256(token, {crypto::as_bytes("server"), transcript});
      if (plan.corrupt_proof) server_proof[0] ^= 1;
      pc.send_plain(json::Value{{"mac", crypto::base64_encode(server_proof)}, {"t", "pair_ok"}});
      r.accepted = true;
      r.psk = crypto::base64_encode(crypto::derive_psk(shared, crypto::ByteView(token), transcript));
      return r;
    }
    pc.send_plain(json::Value{{"t", "pair_rejected"}});
    return r;
  }
  if (mode != "code") throw Error("unknown pairing mode " + mode);
  if (!plan.accept_code) {
    pc.send_plain(json::Value{{"t", "pair_rejected"}});
    return r;
  }
  pc.send_plain(json::Value{{"t", "pair_ok"}});
  r.accepted = true;
  // Code mode derives the PSK without any token, from the shared secret and the transcript alone.
  r.psk = crypto::base64_encode(crypto::derive_psk(shared, std::nullopt, transcript));
  return r;
}

}  // namespace zelto::test
