/*
 * Encodes and decodes base64 with two compile-time alphabet tables: the standard one with padding
 * and the URL-safe one without. Encoding packs each 3 bytes into 24 bits and emits 4 symbols, with
 * a shorter final group. Decoding first checks every symbol, the length and the padding, and only
 * then converts. It also rejects set unused bits, so each byte string has exactly one accepted
 * spelling.
 */
#include "core/crypto/base64.hpp"

#include <array>

#include "core/util/error.hpp"

namespace zelto::crypto {

namespace {

// values maps each byte to its 6-bit index or -1, built at compile time, so decode tests
// membership with one lookup.
struct Alphabet {
  const char* symbols;  // 64 characters
  bool padded;
  std::array<std::int8_t, 256> values;  // -1 outside the alphabet

  constexpr Alphabet(const char* s, bool pad) : symbols(s), padded(pad), values() {
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(s[i])] = static_cast<std::int8_t>(i);
  }
};

constexpr Alphabet STANDARD("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet URL_SAFE("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode(ByteView in, const Alphabet& a) {
  std::string out;
  // The reserve allows 4 symbols per started 3-byte group, so 4 bytes reserve 8; the URL-safe form
  // may come out shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    out.push_back(a.symbols[v >> 18]);
    out.push_back(a.symbols[v >> 12 & 63]);
    out.push_back(a.symbols[v >> 6 & 63]);
    out.push_back(a.symbols[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One or two leftover bytes are zero-filled on the right: 1 byte gives 2 symbols and 2 bytes
  // give 3. For example, the single byte 0xFF gives v = 0xFF0000, which yields symbol indices 63
  // and 48.
  std::uint32_t v = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
  out.push_back(a.symbols[v >> 18]);
  out.push_back(a.symbols[v >> 12 & 63]);
  if (rest == 2) out.push_back(a.symbols[v >> 6 & 63]);
  if (a.padded) out.append(rest == 2 ? "=" : "==");
  return out;
}

// kind carries its own trailing space, so a message reads, for example, "Invalid symbol 32, offset
// 5."
[[noreturn]] void invalid_symbol(const char* kind, unsigned char byte, std::size_t offset) {
  throw Error(std::string("Invalid ") + kind + std::to_string(byte) + ", offset " +
              std::to_string(offset) + ".");
}

Bytes decode(std::string_view text, const Alphabet& a) {
  // Padding may only stand at the very end; an '=' anywhere before the final
  // run is reported like any other foreign byte.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  std::size_t padding = text.size() - body;

  for (std::size_t i = 0; i < body; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (a.values[c] < 0) invalid_symbol("symbol ", c, i);
  }

  // A group of 4 symbols carries 3 bytes; a final group of 1 symbol holds only
  // 6 bits and cannot encode anything.
  std::size_t tail = body % 4;
  if (tail == 1) throw Error("Invalid input length.");
  if (a.padded) {
    // The standard form needs exactly enough '=' to reach a multiple of 4, so 6 symbols need 2. A
    // body that is already a multiple of 4 needs none.
    std::size_t expected = tail == 0 ? 0 : 4 - tail;
    if (padding != expected) throw Error("Invalid padding");
  } else if (padding != 0) {
    throw Error("Invalid padding");
  }

  Bytes out;
  // Each 4 symbols give 3 bytes, and a tail of 2 or 3 symbols gives 1 or 2 bytes, so 6 symbols
  // reserve 4 bytes.
  out.reserve(body / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < body; ++i) {
    // acc gathers 6 bits per symbol and is emptied after every fourth symbol, so it never holds
    // more than 24 bits.
    acc = acc << 6 | static_cast<std::uint32_t>(a.values[static_cast<unsigned char>(text[i])]);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (tail != 0) {
    // 2 symbols give 1 byte (4 unused bits), 3 symbols give 2 bytes (2 unused):
    // unused bits must be zero so that every value has exactly one spelling.
    unsigned unused = tail == 2 ? 4 : 2;
    // For example, "QQ" gives acc = 16<<6 | 16 = 0x410; its low 4 bits are zero, so it decodes to
    // 0x41. "QR" leaves a 1 in those bits and is rejected.
    if ((acc & ((1u << unused) - 1)) != 0) {
      invalid_symbol("last symbol ", static_cast<unsigned char>(text[body - 1]), body - 1);
    }
    acc >>= unused;
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, STANDARD); }
std::string base64url_encode(ByteView bytes) { return encode(bytes, URL_SAFE); }
Bytes base64_decode(std::string_view text) { return decode(text, STANDARD); }
Bytes base64url_decode(std::string_view text) { return decode(text, URL_SAFE); }

}  // namespace zelto::crypto
