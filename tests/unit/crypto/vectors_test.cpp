// Checks the crypto functions against tests/fixtures/crypto_vectors.json, which
// tests/interop/gen_vectors.py computes with python3-cryptography.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"

using namespace zelto::crypto;
using Json = nlohmann::json;

namespace {

// Parsed once on first use and shared by every test; a missing file throws in whichever test asks
// first. ZELTO_SOURCE_DIR must expand to a string literal so it joins with the path.
const Json& vectors() {
  static const Json v = [] {
    std::ifstream in(ZELTO_SOURCE_DIR "/tests/fixtures/crypto_vectors.json");
    if (!in) throw std::runtime_error("cannot open crypto_vectors.json");
    return Json::parse(in);
  }();
  return v;
}

// A missing section throws from at(); an empty one is flagged so no test can pass by looping over
// nothing.
const Json& cases(const char* section) {
  const Json& c = vectors().at(section).at("cases");
  EXPECT_FALSE(c.empty()) << section;
  return c;
}

// Malformed hex in the fixture throws instead of comparing against empty bytes.
Bytes hex(const Json& field) { return hex_decode(field.get<std::string>()).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const Json& field) {
  std::array<std::uint8_t, N> out;
  // On a wrong length the failure is only recorded and the test continues with the array
  // hex_decode_to zeroed.
  EXPECT_TRUE(hex_decode_to(field.get<std::string>(), out));
  return out;
}

std::string str(const Json& field) { return field.get<std::string>(); }

}  // namespace

TEST(Vectors, PairingCode) {
  bool leading_zero = false;
  for (const auto& c : cases("pairing_code")) {
    EXPECT_EQ(pairing_code(hex(c["value_hex"])), str(c["code"])) << c["note"];
    leading_zero |= str(c["code"])[0] == '0';
  }
  // At least one vector must start with 0, so the zero padding of short codes is really exercised.
  EXPECT_TRUE(leading_zero);
}

TEST(Vectors, DerivePsk) {
  for (const auto& c : cases("derive_psk")) {
    Bytes extra = c["extra_hex"].is_null() ? Bytes{} : hex(c["extra_hex"]);
    std::optional<ByteView> maybe;
    // A null field means no extra value; otherwise maybe views extra, declared first so its bytes
    // outlive the call.
    if (!c["extra_hex"].is_null()) maybe = extra;
    EXPECT_EQ(hex_encode(derive_psk(hex(c["shared_hex"]), maybe, hex(c["salt_hex"]))),
              str(c["psk_hex"]))
        << c["note"];
  }
}

TEST(Vectors, SessionKeys) {
  for (const auto& c : cases("session_keys")) {
    SessionKeys keys =
        session_keys(hex(c["psk_hex"]), hex(c["client_nonce_hex"]), hex(c["server_nonce_hex"]));
    EXPECT_EQ(hex_encode(keys.bytes), str(c["keys_hex"]));
    EXPECT_EQ(hex_encode(keys.client_to_server()), str(c["client_to_server_hex"]));
    EXPECT_EQ(hex_encode(keys.server_to_client()), str(c["server_to_client_hex"]));
  }
}

TEST(Vectors, PairingExchange) {
  const Json& v = vectors().at("pairing");
  auto requester_secret = hex_array<32>(v["requester_private_hex"]);
  auto pc_secret = hex_array<32>(v["pc_private_hex"]);
  EXPECT_EQ(hex_encode(p256_public_key(requester_secret)), str(v["requester_public_hex"]));
  EXPECT_EQ(hex_encode(p256_public_key(pc_secret)), str(v["pc_public_hex"]));

  // The PC side, from what travels on the wire.
  Bytes requester_pub = base64_decode(str(v["requester_public_base64"]));
  Bytes pc_pub = base64_decode(str(v["pc_public_base64"]));
  Bytes requester_nonce = base64_decode(str(v["requester_nonce_base64"]));
  Bytes server_nonce = base64_decode(str(v["server_nonce_base64"]));
  EXPECT_EQ(hex_encode(requester_nonce), str(v["requester_nonce_hex"]));
  EXPECT_EQ(hex_encode(server_nonce), str(v["server_nonce_hex"]));

  // The PC side works from the requester key as decoded off the wire; the requester side and the
  // compressed and compact spellings must all reach the same secret.
  auto shared = p256_shared_secret(pc_secret, requester_pub);
  EXPECT_EQ(hex_encode(shared), str(v["shared_hex"]));
  EXPECT_EQ(p256_shared_secret(requester_secret, pc_pub), shared);
  EXPECT_EQ(p256_shared_secret(pc_secret, hex(v["requester_public_compressed_hex"])), shared);
  EXPECT_EQ(p256_shared_secret(pc_secret, hex(v["requester_public_compact_hex"])), shared);

  Sha256 t;
  // The transcript hashes the four wire values in a fixed order (requester key, PC key, requester
  // nonce, server nonce) with nothing between them, so reordering changes the code and every key.
  for (const Bytes* part : {&requester_pub, &pc_pub, &requester_nonce, &server_nonce}) t.update(*part);
  Digest transcript = t.finish();
  EXPECT_EQ(hex_encode(transcript), str(v["transcript_hex"]));
  EXPECT_EQ(pairing_code(transcript), str(v["code"]));

  Bytes token = base64url_decode(str(v["token_base64url"]));
  EXPECT_EQ(hex_encode(token), str(v["token_hex"]));
  // Proofs are HMACs keyed by the token over a role label then the transcript, so the two proofs
  // differ only by label.
  Digest client = hmac_sha256(token, {as_bytes("client"), transcript});
  Digest server = hmac_sha256(token, {as_bytes("server"), transcript});
  EXPECT_EQ(base64_encode(client), str(v["client_proof_base64"]));
  EXPECT_EQ(base64_encode(server), str(v["server_proof_base64"]));
  EXPECT_TRUE(ct_equal(client, base64_decode(str(v["client_proof_base64"]))));

  // The QR path mixes the token into the PSK; the code path uses the shared secret alone. Both use
  // the transcript as salt.
  auto psk_qr = derive_psk(shared, ByteView(token), transcript);
  auto psk_code = derive_psk(shared, std::nullopt, transcript);
  EXPECT_EQ(hex_encode(psk_qr), str(v["psk_qr_hex"]));
  EXPECT_EQ(base64_encode(psk_qr), str(v["psk_qr_base64"]));
  EXPECT_EQ(hex_encode(psk_code), str(v["psk_code_hex"]));
  EXPECT_EQ(base64_encode(psk_code), str(v["psk_code_base64"]));
}

TEST(Vectors, WakeMac) {
  for (const auto& c : cases("wake_mac")) {
    Bytes psk = base64_decode(str(c["psk_base64"]));
    std::string port = std::to_string(c["port"].get<std::uint64_t>());
    std::string ts = std::to_string(c["ts"].get<std::uint64_t>());
    // Port and timestamp are decimal text appended to "wake" with no separator: port 8080 with ts
    // 1700 gives "wake80801700".
    EXPECT_EQ("wake" + port + ts, str(c["mac_input"]));
    Digest mac = hmac_sha256(psk, {as_bytes("wake"), as_bytes(port), as_bytes(ts)});
    EXPECT_EQ(hex_encode(mac), str(c["mac_hex"]));
    EXPECT_TRUE(ct_equal(mac, base64_decode(str(c["mac_base64"]))));
  }
}

TEST(Vectors, HmacSha256) {
  for (const auto& c : cases("hmac_sha256")) {
    std::vector<Bytes> parts;
    for (const auto& p : c["parts_hex"]) parts.push_back(hex(p));
    // hmac_sha256 takes a fixed list: the cases have at most three parts, and
    // padding with empty parts adds nothing to the message.
    ASSERT_LE(parts.size(), 3u);
    // Padding to three parts with empty vectors adds no bytes, since parts are joined end to end.
    parts.resize(3);
    Digest mac = hmac_sha256(hex(c["key_hex"]), {parts[0], parts[1], parts[2]});
    EXPECT_EQ(hex_encode(mac), str(c["mac_hex"])) << c["note"];
  }
}

TEST(Vectors, HkdfSha256) {
  for (const auto& c : cases("hkdf_sha256")) {
    Bytes okm = hkdf_sha256(hex(c["ikm_hex"]), hex(c["salt_hex"]), hex(c["info_hex"]),
                            c["length"].get<std::size_t>());
    EXPECT_EQ(hex_encode(okm), str(c["okm_hex"])) << c["note"];
  }
}

TEST(Vectors, SealedBlob) {
  for (const auto& c : cases("sealed_blob")) {
    Bytes key = hex(c["key_hex"]), aad = hex(c["aad_hex"]), blob = hex(c["blob_hex"]);
    EXPECT_EQ(hex_encode(open_sealed(key, aad, blob)), str(c["plaintext_hex"])) << c["note"];
    // The same bytes from our sealing with the fixed nonce.
    Bytes ours = hex(c["nonce_hex"]);
    GcmNonce nonce;
    std::copy(ours.begin(), ours.end(), nonce.begin());
    // ours is seeded with the fixed nonce before seal writes into it, so equality with blob checks
    // the sealed layout byte for byte, not just that opening works.
    AesGcm(key).seal(nonce, hex(c["plaintext_hex"]), ours, aad);
    EXPECT_EQ(ours, blob) << c["note"];
  }
}

TEST(Vectors, SealedFrames) {
  const Json& v = vectors().at("frame");
  AesGcm writer(hex(v["key_hex"]));
  AesGcm reader(hex(v["key_hex"]));
  ASSERT_EQ(v["frames"].size(), 2u);
  for (const auto& f : v["frames"]) {
    auto counter = f["counter"].get<std::uint64_t>();
    GcmNonce nonce{};
    // The 64-bit counter goes big-endian into nonce bytes 4 to 11, leaving bytes 0 to 3 zero:
    // counter 1 gives eleven zero bytes then 01.
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    EXPECT_EQ(hex_encode(nonce), str(f["nonce_hex"]));

    // Plaintext layout: header length, compact sorted header, payload.
    std::string header = f["header"].dump();
    // dump() with no arguments writes compact JSON, and nlohmann's default object keeps keys
    // sorted, which matches the expected header text.
    EXPECT_EQ(header, str(f["header_json"]));
    // The length prefix is four big-endian bytes with only the low two filled, so this layout
    // assumes headers shorter than 65536 bytes.
    Bytes plain{0, 0, static_cast<std::uint8_t>(header.size() >> 8),
                static_cast<std::uint8_t>(header.size())};
    plain.insert(plain.end(), header.begin(), header.end());
    Bytes payload = hex(f["payload_hex"]);
    plain.insert(plain.end(), payload.begin(), payload.end());
    EXPECT_EQ(hex_encode(plain), str(f["plaintext_hex"]));

    Bytes record;
    writer.seal(nonce, plain, record);
    EXPECT_EQ(hex_encode(record), str(f["record_hex"]));
    // A frame is a 4-byte length prefix followed by the record; the check reads bytes 2 and 3 as
    // the big-endian length.
    Bytes frame = hex(f["frame_hex"]);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), record);
    EXPECT_EQ(frame[3] | frame[2] << 8, static_cast<int>(record.size()));

    // A separate reader with the same key opens the record in place, turning it back into the
    // plaintext.
    reader.open_in_place(nonce, record);
    EXPECT_EQ(record, plain);
  }
}

// Each fixture seed must give its listed base64url public key.
TEST(Vectors, DeviceKey) {
  for (const auto& c : cases("device_key")) {
    EXPECT_EQ(device_public_key(str(c["seed_hex"])), str(c["public_key_base64url"]));
  }
}
