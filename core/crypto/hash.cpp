/*
 * Provides SHA-256, HMAC-SHA256 and HKDF-SHA256 over OpenSSL's EVP interfaces. Sha256 hashes
 * incrementally; its context is reset after each finish, so one object can hash many messages in
 * turn. The one-shot functions use a context per call. param_data lets empty inputs still pass a
 * non-null pointer, and ct_equal compares digests in constant time.
 */
#include "core/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "core/crypto/ossl.hpp"
#include "core/util/error.hpp"

namespace zelto::crypto {

namespace {

// OSSL_PARAM wants non-const pointers; the library only reads these.
void* param_data(ByteView v) {
  // A static byte gives empty views a valid address; with length 0 it is never read.
  static std::uint8_t empty = 0;
  return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
}

}  // namespace

Sha256::Sha256() { start(); }

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

void Sha256::start() {
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), ossl::sha256_md(), nullptr) != 1) {
    ossl::fail("sha256 init");
  }
}

void Sha256::update(ByteView data) {
  // When ctx_ is empty, a fresh context is started first rather than handing a null pointer to
  // OpenSSL.
  if (!ctx_) start();
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) ossl::fail("sha256 update");
}

Digest Sha256::finish() {
  if (!ctx_) start();
  Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
    ossl::fail("sha256 final");
  }
  // Re-initialising with a null digest keeps SHA-256 and starts a new message. Two finish calls
  // with nothing between them both return the digest of the empty input.
  if (EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) != 1) ossl::fail("sha256 init");
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

Digest sha256(ByteView data) {
  Digest out;
  // This is one-shot: no Sha256 object or context is kept between calls.
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, ossl::sha256_md(), nullptr) != 1) {
    ossl::fail("sha256");
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  ossl::MacCtx ctx(EVP_MAC_CTX_new(ossl::hmac_mac()));
  if (!ctx) ossl::fail("hmac");
  // digest is a mutable array because construct_utf8_string takes char*; the length 0 lets OpenSSL
  // measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A non-null pointer even for an empty key: a null key means "keep the
  // previous key", which a new context does not have.
  if (EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(param_data(key)), key.size(),
                   params) != 1) {
    ossl::fail("hmac init");
  }
  // Parts are hashed as one concatenation with no separators, so the parts "ab" and "c" give the
  // same MAC as "abc".
  for (ByteView part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) ossl::fail("hmac update");
  }
  Digest out;
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    ossl::fail("hmac final");
  }
  return out;
}

bool ct_equal(const Digest& expected, ByteView given) {
  // A length mismatch returns early; only equal-length contents reach the constant-time compare.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  // HKDF expand yields at most 255 blocks of 32 bytes, so 8160 is the longest output. Anything
  // longer throws before any work is done.
  if (out_len > 255 * 32) throw Error("hkdf output too long: " + std::to_string(out_len));
  Bytes out(out_len);
  // A zero length returns an empty result without creating a KDF context.
  if (out_len == 0) return out;
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(ossl::hkdf_kdf()));
  if (!ctx) ossl::fail("hkdf");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_data(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_data(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_data(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) ossl::fail("hkdf");
  return out;
}

}  // namespace zelto::crypto
