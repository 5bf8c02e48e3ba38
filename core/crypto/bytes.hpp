#pragma once
// Byte strings, hexadecimal text and the secure random source.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the operating system's secure random source. There is no
// sound way to go on without randomness (keys, nonces and ids depend on it), so
// a failure of the source ends the program with a line on stderr.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// 16 lower-case hexadecimal characters from 8 random bytes, first byte first.
std::string random_hex_id();

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(ByteView bytes);
// Accepts both cases; none for an odd length or any non-hexadecimal character.
std::optional<Bytes> hex_decode(std::string_view text);
// Decodes into exactly `out.size()` bytes (for secrets kept in fixed arrays);
// false, with `out` zeroed, when the text is not 2 * out.size() hexadecimal digits.
bool hex_decode_to(std::string_view text, std::span<std::uint8_t> out);

}  // namespace zelto::crypto
