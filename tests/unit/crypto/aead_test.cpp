/*
 * Checks the AES-GCM layer in two ways. The AesGcm context seals a plaintext into ciphertext plus
 * a 16-byte tag, appended to an output buffer, and opens such a record in place. The seal and
 * open_sealed functions put a fresh 12-byte nonce in front of that record. Known answers, round
 * trips over many sizes, every kind of tampering and key-length checks cover the context, while
 * layout, freshness and opening errors cover the blobs.
 */
#include "core/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zelto;
using namespace zelto::crypto;

namespace {

// Meant only for the fixed hex in these tests; value() throws on bad input.
Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

// Puts the counter big-endian in the last 8 bytes and leaves the first 4 zero, so counter 7 gives
// eleven zero bytes and then 7.
GcmNonce nonce_of(std::uint64_t counter) {
  GcmNonce n{};
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

// Byte i is i*13+5 modulo 256: 5, 18, 31, and so on, with i=20 giving 265-256 = 9.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

const Bytes KEY = pattern(32);

// The error text of opening `blob`, "DecryptError" for that type, or "ok".
std::string open_error(ByteView key, ByteView aad, const Bytes& blob) {
  try {
    open_sealed(key, aad, blob);
    return "ok";
  } catch (const DecryptError& e) {
    // Every DecryptError carries this one text, so a failure does not reveal which check failed.
    EXPECT_STREQ(e.what(), "decryption failed");
    return "DecryptError";
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

// Test cases 14 and 16 (256-bit key) of McGrew and Viega's GCM paper, which
// NIST's GCM validation also uses.
TEST(AesGcm, KnownAnswers) {
  struct Case {
    // record is the ciphertext followed by the 16-byte tag, in hex.
    std::string key, nonce, aad, plaintext, record;
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    GcmNonce nonce;
    ASSERT_TRUE(hex_decode_to(c.nonce, nonce));
    AesGcm gcm(unhex(c.key));
    Bytes record;
    gcm.seal(nonce, unhex(c.plaintext), record, unhex(c.aad));
    EXPECT_EQ(hex_encode(record), c.record);
    // Opening in place turns the record back into the plaintext.
    gcm.open_in_place(nonce, record, unhex(c.aad));
    EXPECT_EQ(hex_encode(record), c.plaintext);
  }
}

TEST(AesGcm, RoundTripsManySizesOnOneContext) {
  AesGcm gcm(KEY);
  std::uint64_t counter = 0;
  // Sizes straddle the 16-byte block and reach 1 MiB, and each seal takes a new counter so that no
  // nonce repeats under the key.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 1u << 20}) {
    for (const Bytes& aad : {Bytes{}, pattern(7)}) {
      Bytes plain = pattern(n);
      Bytes record;
      gcm.seal(nonce_of(counter), plain, record, aad);
      ASSERT_EQ(record.size(), n + GCM_TAG_LEN);
      gcm.open_in_place(nonce_of(counter), record, aad);
      EXPECT_EQ(record, plain) << n;
      ++counter;
    }
  }
}

TEST(AesGcm, SealAppendsAndAcceptsAPlaintextInsideTheOutput) {
  AesGcm gcm(KEY);
  Bytes expected;
  gcm.seal(nonce_of(3), as_bytes("payload"), expected);

  // seal appends to what the output already holds and leaves the header bytes untouched.
  Bytes out{'h', 'd', 'r'};
  gcm.seal(nonce_of(3), as_bytes("payload"), out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{'h', 'd', 'r'}));
  EXPECT_EQ(Bytes(out.begin() + 3, out.end()), expected);

  Bytes buf(as_bytes("payload").begin(), as_bytes("payload").end());
  buf.shrink_to_fit();  // the append must reallocate under the view
  // The plaintext and the output are the same buffer, and the appended record must still match.
  gcm.seal(nonce_of(3), buf, buf);
  EXPECT_EQ(Bytes(buf.begin() + 7, buf.end()), expected);
}

TEST(AesGcm, DetectsEveryKindOfTampering) {
  const Bytes plain = pattern(40), aad = pattern(5);
  Bytes good;
  AesGcm(KEY).seal(nonce_of(7), plain, good, aad);

  struct Case {
    const char* name;
    Bytes record;
    std::uint64_t counter = 7;
    Bytes aad;
    Bytes key = KEY;
  } cases[] = {
      {"ciphertext bit", good, 7, aad},
      {"tag bit", good, 7, aad},
      {"next counter", good, 8, aad},
      {"other associated data", good, 7, pattern(6)},
      {"associated data dropped", good, 7, {}},
      {"other key", good, 7, aad, Bytes(32, 0x42)},
      {"tag cut short", Bytes(good.begin(), good.end() - 1), 7, aad},
      {"byte appended", good, 7, aad},
      {"shorter than the tag", Bytes(good.begin(), good.begin() + 15), 7, aad},
      {"empty record", {}, 7, aad},
  };
  // Mutations are applied after the table is built: case 0 flips the first ciphertext bit, case 1
  // flips the top bit of the last tag byte, and case 7 appends a zero.
  cases[0].record[0] ^= 0x01;
  cases[1].record.back() ^= 0x80;
  cases[7].record.push_back(0);

  for (const auto& c : cases) {
    AesGcm gcm(c.key);
    Bytes record = c.record;
    EXPECT_THROW(gcm.open_in_place(nonce_of(c.counter), record, c.aad), DecryptError) << c.name;
    EXPECT_TRUE(record.empty()) << c.name;  // nothing unauthenticated is left behind
    // The other-key case is skipped here because its context cannot open the good record.
    if (c.key != KEY) continue;
    // A failure leaves the context fit for the next record.
    Bytes ok = good;
    gcm.open_in_place(nonce_of(7), ok, aad);
    EXPECT_EQ(ok, plain) << c.name;
  }
}

TEST(AesGcm, KeyMustBe32Bytes) {
  // Keys of 16 and 31 bytes are refused, as is a 24-byte key passed to the one-shot seal.
  EXPECT_THROW(AesGcm(pattern(16)), Error);
  EXPECT_THROW(AesGcm(pattern(31)), Error);
  EXPECT_THROW(seal(pattern(24), {}, as_bytes("x")), Error);
}

TEST(SealedBlob, IsNonceCiphertextTagAndFreshEachTime) {
  for (std::size_t n : {0u, 1u, 100u}) {
    Bytes plain = pattern(n);
    Bytes a = seal(KEY, as_bytes("ad"), plain);
    Bytes b = seal(KEY, as_bytes("ad"), plain);
    // 12 nonce bytes plus 16 tag bytes make each blob 28 bytes longer than its plaintext.
    EXPECT_EQ(a.size(), n + 28);
    // Two seals of the same input get different nonces, so the blobs differ.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_NE(a, b);
    EXPECT_EQ(open_sealed(KEY, as_bytes("ad"), a), plain);
    EXPECT_EQ(open_sealed(KEY, as_bytes("ad"), b), plain);
    // The layout: the record after the nonce opens with that nonce.
    GcmNonce nonce;
    std::copy_n(a.begin(), 12, nonce.begin());
    Bytes record(a.begin() + 12, a.end());
    AesGcm(KEY).open_in_place(nonce, record, as_bytes("ad"));
    EXPECT_EQ(record, plain);
  }
}

TEST(SealedBlob, OpeningFailures) {
  Bytes blob = seal(KEY, as_bytes("cloud"), as_bytes("secret"));
  // Blobs of 12 bytes or fewer fail the length check, while 13 to 27 bytes, too short to hold a
  // tag, reach decryption and fail there.
  struct Case {
    const char* name;
    Bytes blob;
    std::string aad;
    std::string error;
  } cases[] = {
      {"empty", {}, "cloud", "sealed blob too short"},
      {"12 bytes", pattern(12), "cloud", "sealed blob too short"},
      {"13 bytes", pattern(13), "cloud", "DecryptError"},
      {"20 bytes", pattern(20), "cloud", "DecryptError"},
      {"27 bytes", pattern(27), "cloud", "DecryptError"},
      {"other associated data", blob, "clouds", "DecryptError"},
      {"no associated data", blob, "", "DecryptError"},
      {"nonce altered", blob, "cloud", "DecryptError"},
      {"as sealed", blob, "cloud", "ok"},
  };
  // Case 7 flips a bit in the nonce.
  cases[7].blob[0] ^= 1;
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(KEY, as_bytes(c.aad), c.blob), c.error) << c.name;
  }
  // Another key fails authentication too.
  EXPECT_EQ(open_error(Bytes(32, 0), as_bytes("cloud"), blob), "DecryptError");  // other key
}

TEST(SealedBlob, DecryptErrorIsAnError) {
  // DecryptError derives from Error and carries no cause, so full_text equals what().
  DecryptError e;
  const Error& base = e;
  EXPECT_STREQ(base.what(), "decryption failed");
  EXPECT_EQ(base.full_text(), "decryption failed");
}
