/*
 * Tests the pairing key schedule. It covers a six-digit code from SHA-256 over a fixed label and a
 * value, and a pre-shared key from HKDF over the shared secret plus an optional extra value. It
 * also covers per-direction session keys. The code and PSK are recomputed by hand, pinning their
 * exact byte layout. Session keys must depend on nonce order and split into two 32-byte halves,
 * one per direction.
 */
#include "core/crypto/key_schedule.hpp"

#include <gtest/gtest.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/hash.hpp"

using namespace zelto::crypto;

namespace {

// Deterministic, distinct inputs per seed so results are reproducible without randomness.
Bytes bytes_of(std::uint8_t seed, std::size_t n = 32) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// An all-zero 12-byte nonce with c in its last byte.
GcmNonce counter_nonce(std::uint8_t c) {
  GcmNonce n{};
  n[11] = c;
  return n;
}

}  // namespace

TEST(PairingCode, AlwaysSixDigits) {
  for (int i = 0; i < 2000; ++i) {
    // Inputs of 32 to 34 bytes vary both content and length.
    std::string code = pairing_code(bytes_of(static_cast<std::uint8_t>(i), 32 + i % 3));
    ASSERT_EQ(code.size(), 6u) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
}

TEST(PairingCode, HashesTheLabelDirectlyBeforeTheValue) {
  Bytes value = bytes_of(3);
  Bytes input(CODE_LABEL.begin(), CODE_LABEL.end());
  ASSERT_EQ(input.size(), 17u);
  input.insert(input.end(), value.begin(), value.end());
  Digest d = sha256(input);
  // The first four digest bytes read big-endian, reduced mod one million, then left-padded with
  // zeros: a remainder of 4217 must read "004217".
  std::uint32_t n = std::uint32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
  std::string expected = std::to_string(n % 1000000);
  expected.insert(0, 6 - expected.size(), '0');
  EXPECT_EQ(pairing_code(value), expected);
}

TEST(DerivePsk, ExtraValueChangesTheKey) {
  Bytes shared = bytes_of(1), token = bytes_of(2), salt = bytes_of(3);
  auto without = derive_psk(shared, std::nullopt, salt);
  auto with = derive_psk(shared, ByteView(token), salt);
  EXPECT_NE(without, with);
  EXPECT_EQ(without, derive_psk(shared, std::nullopt, salt));  // deterministic
  // The extra value is appended to the input key material, not the salt.
  Bytes ikm = shared;
  ikm.insert(ikm.end(), token.begin(), token.end());
  // The PSK is HKDF-SHA-256 over the shared secret followed by the extra value, with the caller's
  // salt, PSK_LABEL as info, and 32 bytes of output.
  Bytes okm = hkdf_sha256(ikm, salt, as_bytes(PSK_LABEL), 32);
  EXPECT_TRUE(std::equal(okm.begin(), okm.end(), with.begin()));
}

TEST(SessionKeys, NonceOrderMatters) {
  Bytes psk = bytes_of(9), c = bytes_of(10), s = bytes_of(11);
  SessionKeys keys = session_keys(psk, c, s);
  SessionKeys swapped = session_keys(psk, s, c);
  EXPECT_NE(keys.bytes, swapped.bytes);
  EXPECT_NE(hex_encode(keys.client_to_server()), hex_encode(keys.server_to_client()));
  // Both accessors view keys.bytes rather than copy it: client to server at offset 0, server to
  // client at offset 32.
  EXPECT_EQ(keys.client_to_server().data(), keys.bytes.data());
  EXPECT_EQ(keys.server_to_client().data(), keys.bytes.data() + 32);
  EXPECT_EQ(keys.server_to_client().size(), 32u);
}

// Both sides derive the keys on their own; each direction opens only with the
// half the other side sealed with.
TEST(SessionKeys, EachDirectionUsesItsOwnHalf) {
  Bytes psk = bytes_of(20), c = bytes_of(21), s = bytes_of(22);
  SessionKeys client = session_keys(psk, c, s);
  SessionKeys server = session_keys(psk, c, s);

  Bytes up;
  AesGcm(client.client_to_server()).seal(counter_nonce(0), as_bytes("hello"), up);
  // Copied before open_in_place turns up into plaintext, so the wrong-key attempt below still gets
  // the original ciphertext.
  Bytes wrong_half = up;
  AesGcm(server.client_to_server()).open_in_place(counter_nonce(0), up);
  EXPECT_EQ(std::string(up.begin(), up.end()), "hello");
  // The other half fails authentication, which must surface as DecryptError.
  EXPECT_THROW(AesGcm(server.server_to_client()).open_in_place(counter_nonce(0), wrong_half),
               DecryptError);

  Bytes down;
  AesGcm(server.server_to_client()).seal(counter_nonce(0), as_bytes("welcome"), down);
  AesGcm(client.server_to_client()).open_in_place(counter_nonce(0), down);
  EXPECT_EQ(std::string(down.begin(), down.end()), "welcome");
}
