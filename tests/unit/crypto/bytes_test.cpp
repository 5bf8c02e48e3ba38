/*
 * Tests the hex codec and the random helpers. Encoding is lower-case with two digits per byte.
 * Decoding takes either case and refuses odd lengths, non-digits and surrounding text. The
 * fixed-size decoder needs an exact length and zeroes its buffer on failure, while the random
 * tests check output shape and that repeated draws differ.
 */
#include "core/crypto/bytes.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace zelto::crypto;

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  const Bytes b{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_encode(b), "000fa0ff5c");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesBothCasesAndRefusesMalformedText) {
  EXPECT_EQ(hex_decode("000fA0Ff5c"), (Bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c}));
  ASSERT_TRUE(hex_decode("").has_value());
  EXPECT_TRUE(hex_decode("")->empty());
  // Odd lengths, non-hex characters, whitespace, a 0x prefix, a sign and multi-byte UTF-8 all give
  // an empty optional, never a partial result.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "\xC3\xA9"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

TEST(Hex, DecodeToNeedsTheExactLengthAndZeroesOnFailure) {
  std::uint8_t out[2] = {0xAA, 0xAA};
  EXPECT_TRUE(hex_decode_to("beEF", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_EQ(out[1], 0xef);
  // A two-byte buffer needs exactly four digits, so "bee", "beefbe" and "" fail on length and
  // "bexf" on a bad digit; the 0xAA refill shows failure zeroes rather than keeps old contents.
  for (const char* bad : {"bee", "beefbe", "bexf", ""}) {
    out[0] = out[1] = 0xAA;
    EXPECT_FALSE(hex_decode_to(bad, out)) << bad;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
  }
}

TEST(Random, HexIdsAreSixteenLowerCaseDigitsWithLeadingZerosKept) {
  std::set<std::string> seen;
  std::set<char> first_chars;
  for (int i = 0; i < 2000; ++i) {
    std::string id = random_hex_id();
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    first_chars.insert(id[0]);
    seen.insert(id);
  }
  // All 2000 ids must be distinct, and each of the 16 digits must appear first at least once; a
  // digit missing by chance has odds of about (15/16)^2000.
  EXPECT_EQ(seen.size(), 2000u);
  // Every digit, 0 included, shows up first: nothing drops a leading zero.
  EXPECT_EQ(first_chars.size(), 16u);
}

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_TRUE(random_bytes(0).empty());
  Bytes a = random_bytes(64), b = random_bytes(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
}
