#include "core/crypto/device_key.hpp"

#include <array>

#include <openssl/crypto.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "core/crypto/ossl.hpp"

namespace zelto::crypto {

namespace {

using Seed = std::array<std::uint8_t, 32>;

// Wipes the seed's working copy however the scope is left.
struct SeedGuard {
  Seed seed{};
  ~SeedGuard() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

std::string public_key_of(const Seed& seed) {
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<std::uint8_t, 32> pub;
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    ossl::fail("Ed25519 public key");
  }
  return base64url_encode(pub);
}

}  // namespace

DeviceKey new_device_key() {
  SeedGuard guard;
  random_fill(guard.seed);
  DeviceKey out;
  out.public_key = public_key_of(guard.seed);
  out.seed_hex = hex_encode(guard.seed);
  return out;
}

std::optional<std::string> device_public_key(std::string_view seed_hex) {
  SeedGuard guard;
  if (!hex_decode_to(seed_hex, guard.seed)) return std::nullopt;
  return public_key_of(guard.seed);
}

}  // namespace zelto::crypto
