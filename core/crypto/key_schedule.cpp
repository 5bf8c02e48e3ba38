/*
 * Derives the 32-byte pairing key and the 64 bytes of session keys with HKDF-SHA256, and turns a
 * 32-byte value into the six-digit code both sides compare. The intermediate copies of key
 * material (ikm and okm) are wiped with OPENSSL_cleanse before returning, so only the returned
 * arrays keep the secrets.
 */
#include "core/crypto/key_schedule.hpp"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "core/crypto/hash.hpp"

namespace zelto::crypto {

std::array<std::uint8_t, 32> derive_psk(ByteView shared, std::optional<ByteView> extra,
                                        ByteView salt) {
  Bytes ikm(shared.begin(), shared.end());
  // An absent extra and an empty one give the same ikm: the shared secret alone.
  if (extra) ikm.insert(ikm.end(), extra->begin(), extra->end());
  Bytes okm = hkdf_sha256(ikm, salt, as_bytes(PSK_LABEL), 32);
  std::array<std::uint8_t, 32> psk;
  std::memcpy(psk.data(), okm.data(), psk.size());
  OPENSSL_cleanse(ikm.data(), ikm.size());
  OPENSSL_cleanse(okm.data(), okm.size());
  return psk;
}

std::string pairing_code(ByteView value32) {
  Sha256 h;
  h.update(as_bytes(CODE_LABEL));
  h.update(value32);
  Digest d = h.finish();
  // Big-endian: the bytes 12 34 56 78 give 0x12345678 = 305419896, and 305419896 % 1000000 =
  // 419896.
  std::uint32_t n = std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 |
                    std::uint32_t(d[2]) << 8 | std::uint32_t(d[3]);
  char text[8];
  // n % 1000000 has at most six digits, so six characters and the terminator fit in eight bytes;
  // %06u pads small values, so 42 becomes 000042.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1000000));
  return text;
}

SessionKeys session_keys(ByteView psk, ByteView client_nonce, ByteView server_nonce) {
  // The salt is the client nonce followed by the server nonce; swapped nonces yield different
  // keys, so both sides must use the same order.
  Bytes salt(client_nonce.begin(), client_nonce.end());
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  Bytes okm = hkdf_sha256(psk, salt, as_bytes(SESSION_LABEL), 64);
  SessionKeys keys;
  std::memcpy(keys.bytes.data(), okm.data(), keys.bytes.size());
  OPENSSL_cleanse(okm.data(), okm.size());
  return keys;
}

}  // namespace zelto::crypto
