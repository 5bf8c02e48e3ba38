/*
 * Wraps one OpenSSL AES-256-GCM context that is keyed once at construction. seal, seal_to and
 * open_in_place each re-initialise that context with only a new nonce. They then stream associated
 * data and payload through feed_aad and transform in chunks small enough for EVP's int lengths.
 * The 16-byte tag lives right after the ciphertext and is read or set through an OSSL_PARAM that
 * points at those bytes. The free functions seal and open_sealed make a fresh AesGcm per call and
 * frame a blob as nonce, ciphertext and tag.
 */
#include "core/crypto/aead.hpp"

#include <algorithm>
#include <climits>
#include <functional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "core/crypto/ossl.hpp"

namespace zelto::crypto {

namespace {

// EVP's update calls take an int length.
constexpr std::size_t MAX_STEP = std::size_t(1) << 30;

// Associated data goes in with a null output pointer, which GCM takes as authenticated-only input.
// It is split into MAX_STEP chunks, so 3 GiB takes three calls, and empty data makes no call at
// all.
bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t done = 0; done < aad.size();) {
    int step = static_cast<int>(std::min(aad.size() - done, MAX_STEP));
    int len = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + done, step) != 1) return false;
    done += static_cast<std::size_t>(step);
  }
  return true;
}

// Encrypts or decrypts `n` bytes from `in` to `out` (which may be equal).
bool transform(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // GCM is a stream mode, so each update must emit exactly as many bytes as it took. A short len
  // counts as failure, which keeps the out offsets aligned with the input offsets.
  for (std::size_t done = 0; done < n;) {
    int step = static_cast<int>(std::min(n - done, MAX_STEP));
    int len = 0;
    if (EVP_CipherUpdate(ctx, out + done, &len, in + done, step) != 1 || len != step) return false;
    done += static_cast<std::size_t>(step);
  }
  return true;
}

// The check runs against the whole capacity rather than the size, since resize can move bytes a
// view points at past size. std::less gives a total order even for pointers into unrelated arrays.
bool overlaps(ByteView view, const Bytes& buffer) {
  std::less<const std::uint8_t*> lt;
  const std::uint8_t* begin = buffer.data();
  const std::uint8_t* end = begin + buffer.capacity();
  return !view.empty() && begin != nullptr && lt(view.data(), end) &&
         lt(begin, view.data() + view.size());
}

}  // namespace

void AesGcm::Free::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The key and the encrypt direction are set here once; later calls pass a null cipher and key, so
// only the nonce and direction change.
AesGcm::AesGcm(ByteView key32) : ctx_(EVP_CIPHER_CTX_new()) {
  if (key32.size() != 32) throw Error("AES-256-GCM key must be 32 bytes");
  if (!ctx_ || EVP_CipherInit_ex2(ctx_.get(), ossl::aes_256_gcm(), key32.data(), nullptr, 1,
                                  nullptr) != 1) {
    ossl::fail("AES-256-GCM init");
  }
}

void AesGcm::seal(const GcmNonce& nonce, ByteView plaintext, Bytes& out, ByteView aad) {
  Bytes copy;
  // The copy is taken before the resize below, since growing out can reallocate and leave
  // plaintext dangling.
  if (overlaps(plaintext, out)) {
    // Growing `out` may move the bytes the view points at.
    copy.assign(plaintext.begin(), plaintext.end());
    plaintext = copy;
  }
  std::size_t start = out.size();
  // Room for ciphertext plus tag is made up front so dst stays valid throughout; for example, 10
  // plaintext bytes appended at start 12 make out 38 bytes long.
  out.resize(start + plaintext.size() + GCM_TAG_LEN);
  std::uint8_t* dst = out.data() + start;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  // The tag parameter points into out, so get_params writes the tag straight into its final place
  // after the ciphertext.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst + plaintext.size(),
                                        GCM_TAG_LEN),
      OSSL_PARAM_construct_end(),
  };
  // Key null: the context keeps its key schedule and only takes the new nonce.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      !feed_aad(ctx, aad) || !transform(ctx, plaintext.data(), dst, plaintext.size()) ||
      EVP_CipherFinal_ex(ctx, dst + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
    // out is rolled back to its prior length so a failed seal leaves no partial ciphertext before
    // the error is raised.
    out.resize(start);
    ossl::fail("AES-256-GCM seal");
  }
}

// Each part is encrypted at the running offset done, so the result equals sealing the joined
// parts. For example, parts of 5 and 7 bytes give 12 ciphertext bytes at dst and the tag at dst +
// 12. After the first failed part no more are processed.
void AesGcm::seal_to(const GcmNonce& nonce, std::span<const ByteView> parts, std::uint8_t* dst) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
  std::size_t done = 0;
  for (ByteView part : parts) {
    if (!ok) break;
    ok = transform(ctx, part.data(), dst + done, part.size());
    done += part.size();
  }
  int len = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst + done, GCM_TAG_LEN),
      OSSL_PARAM_construct_end(),
  };
  if (!ok || EVP_CipherFinal_ex(ctx, dst + done, &len) != 1 || EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
    ossl::fail("AES-256-GCM seal");
  }
}

void AesGcm::open_in_place(const GcmNonce& nonce, Bytes& record, ByteView aad) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // A record shorter than the 16-byte tag skips all OpenSSL calls and goes straight to the failure
  // branch with n 0.
  bool ok = record.size() >= GCM_TAG_LEN;
  std::size_t n = ok ? record.size() - GCM_TAG_LEN : 0;
  if (ok) {
    int len = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, record.data() + n,
                                          GCM_TAG_LEN),
        OSSL_PARAM_construct_end(),
    };
    // When decrypting, the expected tag must be set before Final, and Final returns non-1 when the
    // tag does not match. Plaintext is written into record before that check, which is why a
    // failure wipes the record below.
    ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_params(ctx, params) == 1 && feed_aad(ctx, aad) &&
         transform(ctx, record.data(), record.data(), n) &&
         EVP_CipherFinal_ex(ctx, record.data() + n, &len) == 1;
  }
  if (!ok) {
    // OpenSSL's error queue is cleared so a failed authentication leaves no stale entries for
    // later calls. The record is then wiped and emptied so no unverified bytes remain.
    ERR_clear_error();
    OPENSSL_cleanse(record.data(), record.size());
    record.clear();
    throw DecryptError();
  }
  // Resizing to n drops the tag bytes, leaving only the authenticated plaintext.
  record.resize(n);
}

// Every blob gets a fresh random 12-byte nonce. out is reserved for nonce + ciphertext + tag, so
// seal appends without reallocating.
Bytes seal(ByteView key32, ByteView aad, ByteView plaintext) {
  GcmNonce nonce;
  random_fill(nonce);
  Bytes out;
  out.reserve(GCM_NONCE_LEN + plaintext.size() + GCM_TAG_LEN);
  out.assign(nonce.begin(), nonce.end());
  AesGcm(key32).seal(nonce, plaintext, out, aad);
  return out;
}

Bytes open_sealed(ByteView key32, ByteView aad, ByteView blob) {
  // Thirteen bytes is the nonce plus one more. Blobs of 13 to 27 bytes pass this check and then
  // fail in open_in_place as DecryptError.
  if (blob.size() < GCM_NONCE_LEN + 1) throw Error("sealed blob too short");
  GcmNonce nonce;
  std::copy_n(blob.begin(), GCM_NONCE_LEN, nonce.begin());
  Bytes record(blob.begin() + GCM_NONCE_LEN, blob.end());
  AesGcm(key32).open_in_place(nonce, record, aad);
  return record;
}

}  // namespace zelto::crypto
