/*
 * Tests SHA-256, HMAC-SHA-256, constant-time comparison and HKDF-SHA-256 against published vectors
 * and a few structural rules. The streaming Sha256 object must equal the one-shot digest for any
 * split, reset after finish and keep its state across moves. hmac_sha256 takes its message as a
 * list of parts joined end to end. hkdf_sha256 caps its output at 255 blocks of 32 bytes.
 */
#include "core/crypto/hash.hpp"

#include <gtest/gtest.h>

#include "core/util/error.hpp"

using namespace zelto;
using namespace zelto::crypto;

namespace {

// value() throws on malformed hex, so a bad vector fails loudly instead of running as empty input.
Bytes hex_bytes(std::string_view text) { return hex_decode(text).value(); }

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

}  // namespace

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(as_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))), sha256_hex(as_bytes("abc")));
}

TEST(Sha256, StreamingMatchesOneShotForAnySplit) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  const Digest whole = sha256(data);
  // The cuts straddle the 64-byte block size: an empty first or second half, one byte short of a
  // block, a whole block, and one byte past it.
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 999u, 1000u}) {
    Sha256 h;
    h.update(ByteView(data).first(cut));
    h.update(ByteView(data).subspan(cut));
    EXPECT_EQ(h.finish(), whole) << cut;
  }
}

TEST(Sha256, FinishStartsOverAndMovesKeepState) {
  Sha256 h;
  h.update(as_bytes("ab"));
  Sha256 moved = std::move(h);
  moved.update(as_bytes("c"));
  EXPECT_EQ(moved.finish_hex(), sha256_hex(as_bytes("abc")));
  // finish returns the digest and resets, so finishing again with no input gives the empty-string
  // digest.
  EXPECT_EQ(moved.finish(), sha256(as_bytes("")));  // fresh after finish
  // The moved-from hash must behave as fresh: its earlier "ab" may not leak into this digest.
  h.update(as_bytes("abc"));                         // a moved-from hash is usable again
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
}

// RFC 4231 test cases 1 to 7.
TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;  // hex; case 5 compares the first 16 bytes only
  } cases[] = {
      {filled(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {filled(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex_bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {filled(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {filled(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {filled(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    std::string mac = hex_encode(hmac_sha256(c.key, {as_bytes(c.data)}));
    // Comparing only the first mac.size() hex digits lets truncated case 5 check 16 bytes while
    // the others compare all 32.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << c.data;
  }
}

// Parts are concatenated with no length or separator, so any split of "clienttranscript", even
// with an empty part, gives the same MAC; only different bytes change it.
TEST(HmacSha256, PartsAreJoinedWithoutSeparators) {
  Bytes key = filled(32, 7);
  Digest whole = hmac_sha256(key, {as_bytes("client"), as_bytes("transcript")});
  EXPECT_EQ(whole, hmac_sha256(key, {as_bytes("clienttranscript")}));
  EXPECT_EQ(whole, hmac_sha256(key, {as_bytes("cl"), {}, as_bytes("ienttranscript")}));
  EXPECT_NE(whole, hmac_sha256(key, {as_bytes("client|transcript")}));
}

// ct_equal must reject any length other than 32 (a byte short, a byte extra, empty) and a single
// flipped bit at either end.
TEST(CtEqual, OnlyAnExact32ByteMatchIsEqual) {
  Digest expected;
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  Bytes same(expected.begin(), expected.end());
  EXPECT_TRUE(ct_equal(expected, same));

  Bytes prefix(same.begin(), same.end() - 1);
  Bytes extension = same;
  extension.push_back(0);
  Bytes first = same, last = same;
  first[0] ^= 1;
  last[31] ^= 0x80;
  for (const Bytes& given : {prefix, extension, first, last, Bytes{}}) {
    EXPECT_FALSE(ct_equal(expected, given)) << hex_encode(given);
  }
}

TEST(HkdfSha256, Rfc5869) {
  // A.1: basic case; A.3: empty salt and info.
  EXPECT_EQ(hex_encode(hkdf_sha256(filled(22, 0x0b), hex_bytes("000102030405060708090a0b0c"),
                                   hex_bytes("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex_encode(hkdf_sha256(filled(22, 0x0b), {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The limit is 255 blocks: 255 * 32 = 8160 bytes is the longest output, 8161 throws, and a zero
// length returns empty.
TEST(HkdfSha256, OutputLengthLimits) {
  Bytes ikm = filled(32, 1);
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, 0).empty());
  Bytes longest = hkdf_sha256(ikm, {}, {}, 255 * 32);
  EXPECT_EQ(longest.size(), 255u * 32);
  // A longer output starts with the shorter one (same PRK, same blocks).
  Bytes shorter = hkdf_sha256(ikm, {}, {}, 40);
  // Expansion produces blocks in sequence from the same key, so the 40-byte result equals the
  // first 40 bytes of the 8160-byte one.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longest.begin()));
  EXPECT_THROW(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1), Error);
}
