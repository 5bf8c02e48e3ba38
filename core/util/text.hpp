#pragma once
// Text helpers shared by the whole program: UTF-8 repair and measuring,
// Unicode white space, and the debug form of a string used in error texts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto::text {

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid
// subpart), so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar value of valid UTF-8 at `pos`, advancing it.
char32_t next_scalar(std::string_view utf8, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// The first `max_scalars` Unicode scalar values of valid UTF-8 text.
std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars);
std::size_t count_scalars(std::string_view utf8);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Trims Unicode white space from both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view utf8);

// The debug form of a string: quoted, with \" \\ \n \r \t \0 escaped and other
// control characters written as \u{hex}. Used in error texts such as
// `unexpected first frame Some("wake")`.
std::string debug_quoted(std::string_view utf8);

// One line of text for a log: control characters (line breaks and escape
// sequences included) are written escaped, as in the debug form, and invalid
// UTF-8 is repaired. Keeps text that a peer chose from forging log lines.
std::string escape_controls(std::string_view s);

std::string ascii_lower(std::string_view s);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_value(char c);

}  // namespace zelto::text
