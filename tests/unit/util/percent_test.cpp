// The one percent coder and what each of its users relies on: the pairing
// link's device name and the relay's query values escape "/", a file URI's
// path keeps it; all of them write upper-case hex and "%20", never "+".
#include "core/util/percent.hpp"

#include <gtest/gtest.h>

using namespace zelto;

// Bytes outside the unreserved set and the keep set become %XX, one escape per byte: "Büro PC"
// gives B, then %C3%BC for the two UTF-8 bytes of "ü", then %20 for the space.
TEST(PercentEncode, LeavesOnlyUnreservedAndKeptBytesAndWritesUpperCaseHex) {
  struct Case {
    const char* rule;
    std::string in;
    // The extra characters left as they are; the file URI cases pass "/", the others pass nothing.
    std::string keep;
    std::string out;
  } cases[] = {
      {"unreserved stay", "Az09-._~", "", "Az09-._~"},
      {"pairing name: UTF-8 byte by byte, space as %20", "Büro PC", "", "B%C3%BCro%20PC"},
      {"pairing name: reserved escaped", "a/b?c&d", "", "a%2Fb%3Fc%26d"},
      {"query value: separators and line breaks escaped", "a b&c=d\r\n", "", "a%20b%26c%3Dd%0D%0A"},
      {"query value: '/', '#', '%' and '+' escaped", "/?#%+", "", "%2F%3F%23%25%2B"},
      {"upper-case hex", "\xab\xcd", "", "%AB%CD"},
      {"NUL and bytes that are not UTF-8", std::string("\0\xff", 2), "", "%00%FF"},
      {"file URI path: '/' kept", "/tmp/中文#?%.png", "/", "/tmp/%E4%B8%AD%E6%96%87%23%3F%25.png"},
      {"file URI path: only '/' kept", "/home/me/a b;c", "/", "/home/me/a%20b%3Bc"},
      {"empty", "", "", ""},
  };
  // The rule text is printed on failure, naming the user whose expectation broke.
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.out) << c.rule;
}

// Each input is decoded three ways: by default, with BadEscape::fail and with BadEscape::keep.
TEST(PercentDecode, TwoHexDigitsOfEitherCaseAndABadEscapeFailsOrStaysAsAsked) {
  struct Case {
    const char* rule;
    std::string in;
    std::optional<std::string> failing;  // BadEscape::fail, as file URIs are read
    std::string keeping;                 // BadEscape::keep, as browsers read a URL
  } cases[] = {
      {"escapes decode", "a%20b", "a b", "a b"},
      {"lower-case hex", "%e4%b8%ad", "中", "中"},
      {"upper-case hex", "%E4%B8%AD", "中", "中"},
      {"'+' is not a space", "a+b", "a+b", "a+b"},
      {"NUL decodes: the caller decides", "x%00y", std::string("x\0y", 3), std::string("x\0y", 3)},
      {"an escape at the very end", "%41", "A", "A"},
      {"not hexadecimal", "%zz", std::nullopt, "%zz"},
      {"one digit at the end", "a%2", std::nullopt, "a%2"},
      {"a lone '%'", "100%", std::nullopt, "100%"},
      {"a bad escape before a good one", "%%41", std::nullopt, "%A"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    // The default must behave as BadEscape::fail, so the first two checks share one expected
    // value.
    EXPECT_EQ(percent_decode(c.in), c.failing) << c.rule;
    EXPECT_EQ(percent_decode(c.in, BadEscape::fail), c.failing) << c.rule;
    // With keep, only the bad escape itself stays: in "%%41" the first "%" is not followed by two
    // hex digits and is kept, then "%41" decodes to "A", giving "%A".
    EXPECT_EQ(percent_decode(c.in, BadEscape::keep), c.keeping) << c.rule;
  }
}

TEST(Percent, DecodingUndoesEncoding) {
  std::string every_byte;
  // All 256 byte values, including NUL and every byte above 0x7F.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const std::string& text : {std::string("Büro PC"), std::string("/a b/%41/中文"), every_byte}) {
    for (const char* keep : {"", "/"}) {
      std::string encoded = percent_encode(text, keep);
      // Whatever the keep set, the encoded text may hold only unreserved characters, "%" and "/".
      EXPECT_EQ(encoded.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%/"),
                std::string::npos)
          << encoded;
      // The default decode, which fails on a bad escape, must give back the input exactly for both
      // keep sets.
      EXPECT_EQ(percent_decode(encoded), text) << keep;
    }
  }
}
