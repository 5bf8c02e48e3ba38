/*
 * Parses pairing links, derives the values both sides of a pairing compute, and drives the
 * requester's side of the exchange. `start` makes a fresh P-256 key and nonce, sends the plain
 * pair request, reads the PC's pair message and computes the code without a token. `send_proof`
 * keeps the token and sends the client proof built from the transcript that `start` produced, so
 * it has to follow `start`. `finish` reads the PC's verdict; in QR mode it recomputes the values
 * with the token, checks the PC's proof, and then stores the base64 psk in the peer's identity.
 */
#include "tests/support/peer/peer_pairing.hpp"

#include "core/json/writer.hpp"
#include "core/util/error.hpp"

namespace zelto::test {

namespace {

// Each %XX becomes one byte and other characters pass through unchanged, so "My%20PC" gives "My
// PC"; a '%' without two hex digits after it throws.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto byte = i + 2 < s.size() ? crypto::hex_decode(s.substr(i + 1, 2)) : std::nullopt;
    if (!byte) throw Error("bad percent escape in pairing link");
    out += static_cast<char>((*byte)[0]);
    i += 2;
  }
  return out;
}

// Yields an empty string when the value is not an object or the key is missing or not a string.
std::string text_field(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decoder failures are rewrapped with the field's name.
crypto::Bytes decode_field(const json::Value& v, const char* key) {
  try {
    return crypto::base64_decode(text_field(v, key));
  } catch (const std::exception& e) {
    throw Error(std::string("PC pair message: ") + key, e);
  }
}

// Uncompressed returns the 65-byte point as is. The other two forms return 33 bytes: one leading
// byte and then X, which is bytes 1 to 32 of the point. In the compressed form the leading byte is
// 0x02 or 0x03, chosen by whether the last byte of Y is even or odd.
crypto::Bytes public_key_in(PubForm form, const std::array<std::uint8_t, 65>& uncompressed) {
  crypto::Bytes out;
  switch (form) {
    case PubForm::Uncompressed:
      return crypto::Bytes(uncompressed.begin(), uncompressed.end());
    case PubForm::Compressed:
      out.push_back(static_cast<std::uint8_t>(0x02 | (uncompressed[64] & 1)));
      break;
    case PubForm::Compact:
      out.push_back(0x05);
      break;
  }
  out.insert(out.end(), uncompressed.begin() + 1, uncompressed.begin() + 33);
  return out;
}

}  // namespace

PairingUri parse_pairing_uri(std::string_view uri) {
  constexpr std::string_view prefix = "kelvornad://pair?";
  // The prefix must match exactly, including case.
  if (uri.substr(0, prefix.size()) != prefix) throw Error("not a pairing link (kelvornad://pair?...)");
  PairingUri out;
  bool have_port = false, have_id = false, have_token = false;
  std::string_view rest = uri.substr(prefix.size());
  // Items are split at '&' and items without '=' are skipped. Keys not handled below, such as "v",
  // are ignored. A repeated key overwrites the earlier value, except "h", whose hosts accumulate.
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    std::string value = percent_decode(item.substr(eq + 1));
    if (key == "h") {
      std::size_t start = 0;
      while (start < value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        // Empty pieces are dropped, so "a,,b" yields two hosts.
        if (comma > start) out.hosts.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (key == "p") {
      // Digits only and at most five of them, so `stoul` cannot throw here; "70000" passes the
      // length test but fails the range test.
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(value) > 65535)
        throw Error("bad port in pairing link: " + value);
      out.port = static_cast<std::uint16_t>(std::stoul(value));
      have_port = true;
    } else if (key == "id") {
      out.pc_id = value;
      have_id = true;
    } else if (key == "n") {
      out.pc_name = value;
    } else if (key == "t") {
      try {
        out.token = crypto::base64url_decode(value);
      } catch (const std::exception& e) {
        throw Error("bad token in pairing link", e);
      }
      if (out.token.size() != 32) throw Error("bad token in pairing link: not 32 bytes");
      have_token = true;
    }
  }
  // "n" and "h" may be absent; only the port, id and token are required.
  if (!have_port) throw Error("pairing link without p");
  if (!have_id) throw Error("pairing link without id");
  if (!have_token) throw Error("pairing link without t");
  return out;
}

PairingValues pairing_values(crypto::ByteView requester_pub, crypto::ByteView pc_pub,
                             crypto::ByteView requester_nonce, crypto::ByteView server_nonce,
                             crypto::ByteView shared, std::optional<crypto::ByteView> token) {
  // The order of the updates is fixed and uses the key bytes exactly as sent, so the same key sent
  // in another SEC1 form gives another transcript and code.
  crypto::Sha256 h;
  h.update(requester_pub);
  h.update(pc_pub);
  h.update(requester_nonce);
  h.update(server_nonce);
  PairingValues v;
  v.transcript = h.finish();
  v.code = crypto::pairing_code(v.transcript);
  // Without a token both proofs stay empty and the psk is derived with no token.
  if (token) {
    v.client_proof = crypto::hmac_sha256(*token, {crypto::as_bytes("client"), v.transcript});
    v.server_proof = crypto::hmac_sha256(*token, {crypto::as_bytes("server"), v.transcript});
  }
  v.psk = crypto::derive_psk(shared, token, v.transcript);
  return v;
}

std::string PairingRequester::start(PairMode mode, const PairPlan& plan) {
  mode_ = mode;
  keys_ = crypto::p256_keypair();
  // The transcript hashes `sent_pub_` rather than the raw key, so `plan.pub_form` changes the code
  // and the psk.
  sent_pub_ = public_key_in(plan.pub_form, keys_.public_key);
  nonce_ = crypto::random_bytes(32);
  const PeerIdentity& me = peer_.identity();
  json::Value req{{"id", me.id},
                  {"mode", mode == PairMode::Qr ? "qr" : "code"},
                  {"name", me.name},
                  {"nonce", crypto::base64_encode(nonce_)},
                  {"platform", me.platform},
                  {"pub", crypto::base64_encode(sent_pub_)},
                  {"t", "pair"},
                  {"v", 1}};
  if (me.app) req["app"] = *me.app;
  if (plan.port) req["port"] = *plan.port;
  // The edit runs after every field is set, so it can drop or override any of them, the optional
  // "app" and "port" included.
  if (plan.edit) plan.edit(req);
  peer_.send_plain(req);

  json::Value answer = peer_.recv_plain(plan.limit);
  if (text_field(answer, "t") != "pair") throw Error("expected the PC's pair message, got " + json::to_compact(answer));
  pc_pub_ = decode_field(answer, "pub");
  server_nonce_ = decode_field(answer, "nonce");
  // The PC always sends its key uncompressed; the transcript depends on it.
  if (pc_pub_.size() != 65 || pc_pub_[0] != 0x04) throw Error("PC public key is not an uncompressed P-256 point");
  if (server_nonce_.size() != 32) throw Error("PC nonce is not 32 bytes");
  shared_ = crypto::p256_shared_secret(keys_.secret, pc_pub_);
  pc_pair_ = answer;
  // The token is not known yet, so the code comes from the token-free values; in code mode these
  // are also the final values and supply the psk.
  values_ = pairing_values(sent_pub_, pc_pub_, nonce_, server_nonce_, shared_, std::nullopt);
  return values_.code;
}

void PairingRequester::send_proof(crypto::ByteView token) {
  // The token is copied because `finish` needs it after the caller's buffer may be gone.
  token_.assign(token.begin(), token.end());
  crypto::Digest proof = crypto::hmac_sha256(token, {crypto::as_bytes("client"), values_.transcript});
  peer_.send_plain(json::Value{{"mac", crypto::base64_encode(proof)}, {"t", "pair_proof"}});
}

bool PairingRequester::finish(Millis limit) {
  json::Value answer = peer_.recv_plain(limit);
  std::string kind = text_field(answer, "t");
  // A rejection leaves the identity's psk untouched.
  if (kind == "pair_rejected") return false;
  if (kind != "pair_ok") throw Error("expected pair_ok or pair_rejected, got " + json::to_compact(answer));
  if (mode_ == PairMode::Qr) {
    // In QR mode the values are rebuilt with the stored token, so the psk and the server proof
    // both depend on it; in code mode the values from `start` are kept.
    values_ = pairing_values(sent_pub_, pc_pub_, nonce_, server_nonce_, shared_, crypto::ByteView(token_));
    crypto::Bytes mac = decode_field(answer, "mac");
    // A constant-time comparison against the proof derived here; `server_proof` is set because a
    // token was passed.
    if (!crypto::ct_equal(*values_.server_proof, mac)) throw Error("bad PC proof");
  }
  psk_ = crypto::base64_encode(values_.psk);
  // Writing the psk into the identity means later sealed sessions of this peer use the new key.
  peer_.identity().psk = psk_;
  return true;
}

bool PairingRequester::pair_qr(crypto::ByteView token, const PairPlan& plan) {
  // The code that `start` returns is not needed in QR mode and is dropped.
  start(PairMode::Qr, plan);
  send_proof(token);
  return finish(plan.limit);
}

}  // namespace zelto::test
