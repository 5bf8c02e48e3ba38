/*
 * Checks the standard and URL-safe Base64 codecs against fixed encodings, round trips over every
 * length up to 299 bytes, and the exact error text for malformed input. Decoding must be strict.
 * The standard alphabet demands full padding and the URL-safe one refuses any. Both reject stray
 * bytes, wrong lengths and a last symbol whose unused bits are set. The helpers reduce a decode to
 * the message of the thrown zelto Error or "ok", so each case states its expected outcome as one
 * string.
 */
#include "core/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/util/error.hpp"

using namespace zelto;
using namespace zelto::crypto;

namespace {

// Copies decoded bytes into a string so results compare directly with the text inputs, embedded
// NUL bytes included.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The error text of decoding `in`, or "ok".
std::string decode_error(Bytes (*decode)(std::string_view), std::string_view in) {
  // Only zelto Error is caught; any other exception escapes and fails the test rather than being
  // returned as a message.
  try {
    decode(in);
    return "ok";
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

// The cases cover every remainder of length modulo 3: one leftover byte needs two padding signs,
// two leftover bytes need one, and the URL-safe forms drop them.
TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string in, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  // Each case is checked both ways in both alphabets. The FB FF BF input splits into symbol values
  // 62, 63, 62, 63, the only two values whose symbols differ between the alphabets.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.in)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.in)), c.url);
    EXPECT_EQ(text_of(base64_decode(c.standard)), c.in) << c.standard;
    EXPECT_EQ(text_of(base64url_decode(c.url)), c.in) << c.url;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes data;
  // Every length from 0 to 299 is encoded; standard output must be a multiple of four long and
  // URL-safe output must carry no padding.
  for (int n = 0; n < 300; ++n) {
    std::string standard = base64_encode(data);
    std::string url = base64url_encode(data);
    EXPECT_EQ(standard.size() % 4, 0u);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(standard), data) << n;
    EXPECT_EQ(base64url_decode(url), data) << n;
    // 167 is odd, so n * 167 + 13 taken mod 256 is one-to-one in n, and the first 256 iterations
    // append each byte value exactly once.
    data.push_back(static_cast<std::uint8_t>(n * 167 + 13));  // every byte value appears
  }
}

// Error text names the first refused byte by decimal value and zero-based offset, so padding
// inside the data is reported at its first '='. A last symbol must leave its unused bits clear:
// 'h' is value 33, binary 100001, and after one leading symbol its low four bits must be zero.
TEST(Base64, StandardDecoderIsStrict) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\r\n", "Invalid symbol 13, offset 4."},
      {"Zm9v\t", "Invalid symbol 9, offset 4."},
      {std::string("Zm8\0", 4), "Invalid symbol 0, offset 3."},
      {"Zm9v-_", "Invalid symbol 45, offset 4."},          // URL-safe symbols
      {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},    // non-ASCII
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},         // padding in the middle
      {"Z=g=", "Invalid symbol 61, offset 1."},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zm9vY===", "Invalid input length."},
      {"Zg", "Invalid padding"},                            // padding missing
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},                           // padding short
      {"Zg===", "Invalid padding"},                         // padding too long
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},       // 'h' leaves bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF/", "ok"},
      {"", "ok"},
  };
  // Length is judged on data symbols with padding set aside: "Zg===" has two data symbols and
  // fails on padding, while "Zm9vY===" has five, a remainder of one symbol (6 bits, less than a
  // byte), and fails on length.
  for (const auto& c : cases) EXPECT_EQ(decode_error(base64_decode, c.in), c.error) << c.in;
}

// '=' followed by data is refused as a symbol, while trailing padding is a padding error. The
// 43-symbol cases are the unpadded form of a 32-byte key: 258 bits carry 256, so the last symbol
// must have its low two bits clear ('o' is 40, 'p' is 41).
TEST(Base64, UrlSafeDecoderIsStrict) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"Zm+v", "Invalid symbol 43, offset 2."},  // standard symbols
      {"Zm/v", "Invalid symbol 47, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==", "Invalid padding"},              // padding refused
      {"Zm8=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURp", "Invalid last symbol 112, offset 42."},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo", "ok"},
      {"-_-_", "ok"},
      {"", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(base64url_decode, c.in), c.error) << c.in;
}

// Every byte after three valid symbols: alphabet members decode, everything
// else is named with its value and offset.
TEST(Base64, RefusesEveryByteOutsideTheAlphabet) {
  // Skipping '=' keeps padding rules out; every other byte sits at offset 3 of an eight-symbol
  // input, so only alphabet membership decides the outcome.
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int b = 0; b < 256; ++b) {
    if (b == '=') continue;
    std::string in = "AAA" + std::string(1, static_cast<char>(b)) + "AAAA";
    std::string refused = "Invalid symbol " + std::to_string(b) + ", offset 3.";
    bool in_standard = standard.find(static_cast<char>(b)) != std::string::npos;
    bool in_url = url.find(static_cast<char>(b)) != std::string::npos;
    // Bytes above 127 are covered too, since the cast to char and find compare the same bit
    // pattern.
    EXPECT_EQ(decode_error(base64_decode, in), in_standard ? "ok" : refused) << b;
    EXPECT_EQ(decode_error(base64url_decode, in), in_url ? "ok" : refused) << b;
  }
}

// Of the 64 possible last symbols, only those with the unused bits clear are
// accepted: 4 after one symbol (4 unused bits), 16 after two (2 unused bits).
TEST(Base64, AcceptsOnlyTheCanonicalLastSymbol) {
  // Only the URL-safe decoder is probed, on unpadded input, so the standard padding rule cannot
  // interfere.
  const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string one_byte, two_bytes;
  for (char c : symbols) {
    if (decode_error(base64url_decode, std::string("A") + c) == "ok") one_byte += c;
    if (decode_error(base64url_decode, std::string("AA") + c) == "ok") two_bytes += c;
  }
  // "A" plus one symbol holds 12 bits for one byte, so the last symbol's low four bits are unused
  // and only values 0, 16, 32, 48 (A, Q, g, w) pass; two bytes leave two unused bits, so every
  // multiple of 4 passes.
  EXPECT_EQ(one_byte, "AQgw");
  EXPECT_EQ(two_bytes, "AEIMQUYcgkosw048");
}
