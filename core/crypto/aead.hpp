#pragma once
// AES-256-GCM: the reusable cipher of the frame layer and the sealed blobs of
// the cloud relay.
#include <array>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "core/crypto/bytes.hpp"
#include "core/util/error.hpp"

namespace zelto::crypto {

// Every failed AES-256-GCM opening. Callers tell a key mismatch apart from
// other errors by this type.
class DecryptError : public Error {
 public:
  DecryptError() : Error("decryption failed") {}
};

inline constexpr std::size_t GCM_NONCE_LEN = 12;
inline constexpr std::size_t GCM_TAG_LEN = 16;
using GcmNonce = std::array<std::uint8_t, GCM_NONCE_LEN>;

// One key, many records: the key schedule is computed once and each call only
// sets the nonce. Not for use by two threads at once. Movable.
class AesGcm {
 public:
  // zelto::Error when the key is not 32 bytes.
  explicit AesGcm(ByteView key32);

  // Appends ciphertext || tag of `plaintext` to `out`. `plaintext` may point
  // into `out`.
  void seal(const GcmNonce& nonce, ByteView plaintext, Bytes& out, ByteView aad = {});

  // Seals the concatenation of `parts` without joining them first: writes its
  // ciphertext and then the tag to `dst`, which must have room for the total
  // length + 16 bytes and must not overlap any part. No associated data.
  void seal_to(const GcmNonce& nonce, std::span<const ByteView> parts, std::uint8_t* dst);

  // Decrypts `record` (ciphertext || tag) in place and shrinks it to the
  // plaintext. On failure (a record shorter than the tag included) throws
  // DecryptError and leaves `record` empty, so unauthenticated bytes are never
  // handed on.
  void open_in_place(const GcmNonce& nonce, Bytes& record, ByteView aad = {});

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// nonce(12, random) || ciphertext || tag(16): always plaintext length + 28.
Bytes seal(ByteView key32, ByteView aad, ByteView plaintext);

// zelto::Error("sealed blob too short") below 13 bytes; DecryptError for any
// failure to authenticate, a blob without room for the tag included.
Bytes open_sealed(ByteView key32, ByteView aad, ByteView blob);

}  // namespace zelto::crypto
