/*
 * Builds Ed25519 keys from 32-byte seeds through OpenSSL's raw private key import. Every seed
 * working copy lives in a SeedGuard, so it is wiped whether the function returns or throws.
 * new_device_key and device_public_key produce the stored hex seed and the 43-character public key
 * text. SigningKey wraps the imported EVP_PKEY to sign messages and reports its public key in that
 * same encoding.
 */
#include "core/crypto/device_key.hpp"

#include <array>

#include <openssl/crypto.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "core/crypto/ossl.hpp"
#include "core/util/error.hpp"

namespace zelto::crypto {

namespace {

using Seed = std::array<std::uint8_t, 32>;

// Wipes the seed's working copy however the scope is left.
struct SeedGuard {
  Seed seed{};
  ~SeedGuard() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

EVP_PKEY* ed25519_from_seed(ByteView seed) {
  // For Ed25519 the raw private key is the 32-byte seed itself; the public key is derived from it.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) ossl::fail("Ed25519 key");
  return key;
}

std::string raw_public_key(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> pub;
  std::size_t len = pub.size();
  // The call must report exactly 32 bytes, which encode to 43 URL-safe characters without padding.
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
    ossl::fail("Ed25519 public key");
  }
  return base64url_encode(pub);
}

std::string public_key_of(const Seed& seed) {
  ossl::Pkey key(ed25519_from_seed(seed));
  return raw_public_key(key.get());
}

}  // namespace

DeviceKey new_device_key() {
  SeedGuard guard;
  random_fill(guard.seed);
  DeviceKey out;
  out.public_key = public_key_of(guard.seed);
  // The hex copy is made here, before the guard wipes the seed as the function returns.
  out.seed_hex = hex_encode(guard.seed);
  return out;
}

std::optional<std::string> device_public_key(std::string_view seed_hex) {
  SeedGuard guard;
  if (!hex_decode_to(seed_hex, guard.seed)) return std::nullopt;
  return public_key_of(guard.seed);
}

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::optional<SigningKey> SigningKey::from_seed_hex(std::string_view seed_hex) {
  SeedGuard guard;
  if (!hex_decode_to(seed_hex, guard.seed)) return std::nullopt;
  // The guard wipes the decoded seed when this returns, which happens after the key object has
  // been made from it.
  return SigningKey(ed25519_from_seed(guard.seed));
}

SigningKey SigningKey::from_seed(ByteView seed) {
  // Unlike from_seed_hex, a seed of the wrong length throws rather than giving none.
  if (seed.size() != 32) throw Error("Ed25519 seed must be 32 bytes");
  return SigningKey(ed25519_from_seed(seed));
}

Ed25519Signature SigningKey::sign(ByteView message) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig;
  std::size_t len = sig.size();
  // Pure Ed25519 takes no digest and signs the whole message in one call.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    ossl::fail("Ed25519 signature");
  }
  return sig;
}

std::string SigningKey::public_key() const { return raw_public_key(key_.get()); }

}  // namespace zelto::crypto
