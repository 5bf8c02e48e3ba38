/*
 * Turns failed OpenSSL calls into zelto::Error and fetches the four algorithms the crypto wrappers
 * use. Each algorithm is fetched in a function-local static, so the fetch runs on first use.
 */
#include "core/crypto/ossl.hpp"

#include <string>

#include <openssl/err.h>

#include "core/util/error.hpp"

namespace zelto::crypto::ossl {

void fail(std::string_view what) {
  std::string text(what);
  // Only the first queued error goes into the text; ERR_clear_error below drops the rest so they
  // do not surface in a later, unrelated failure.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw Error(text);
}

namespace {

template <typename T>
T* fetched_or_fail(T* algorithm, std::string_view name) {
  if (algorithm == nullptr) fail(std::string("OpenSSL has no ") + std::string(name));
  return algorithm;
}

}  // namespace

const EVP_MD* sha256_md() {
  // A failed fetch throws out of the static's initializer, and the language then retries the
  // initialization on the next call.
  static EVP_MD* md = fetched_or_fail(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = fetched_or_fail(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return mac;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = fetched_or_fail(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF");
  return kdf;
}

const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher =
      fetched_or_fail(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM");
  return cipher;
}

}  // namespace zelto::crypto::ossl
