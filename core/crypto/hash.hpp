#pragma once
// SHA-256, HMAC-SHA256, HKDF-SHA256 and the constant-time comparison of MACs.
#include <array>
#include <initializer_list>
#include <memory>
#include <string>

#include <openssl/types.h>

#include "core/crypto/bytes.hpp"

namespace zelto::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(ByteView data);

// Streaming SHA-256 for data that arrives in pieces (file transfers).
// finish() returns the digest and starts a new, empty hash on the same object.
// Movable; a moved-from object is a fresh hash again.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Digest finish();
  std::string finish_hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  void start();
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// HMAC-SHA256 of `key` (any length, empty included) over the concatenation of
// `parts` in order, with no separators.
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// True only when `given` is exactly 32 bytes and equal to `expected`; the time
// taken does not depend on where the bytes differ.
bool ct_equal(const Digest& expected, ByteView given);

// HKDF-SHA256 (extract and expand). `out_len` is at most 255 * 32 bytes;
// more throws zelto::Error.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len);

}  // namespace zelto::crypto
