#pragma once
// The Ed25519 device key of the cloud relay.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/crypto/bytes.hpp"

namespace zelto::crypto {

struct DeviceKey {
  std::string seed_hex;    // 64 lower-case hexadecimal characters (the secret)
  std::string public_key;  // 43 characters, URL-safe base64 without padding
};

// A new key from a 32-byte random seed.
DeviceKey new_device_key();

// The public key of a stored seed; none unless the text is exactly 64
// hexadecimal digits (either case).
std::optional<std::string> device_public_key(std::string_view seed_hex);

using Ed25519Signature = std::array<std::uint8_t, 64>;

// The signing half of a device key (RFC 8032 Ed25519, pure, no context). It
// keeps OpenSSL's key object only; the seed's working copy is wiped once the
// key is made. Movable, not copyable.
class SigningKey {
 public:
  // None unless the text is exactly 64 hexadecimal digits (either case).
  static std::optional<SigningKey> from_seed_hex(std::string_view seed_hex);
  // zelto::Error unless the seed is 32 bytes.
  static SigningKey from_seed(ByteView seed);

  // Ed25519 is deterministic: the same key and message give the same signature.
  Ed25519Signature sign(ByteView message) const;
  // The 32-byte public key, URL-safe base64 without padding (43 characters).
  std::string public_key() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace zelto::crypto
