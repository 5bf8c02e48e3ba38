/*
 * Encodes every byte outside the unreserved set and the caller's keep list as upper-case %XX, and
 * decodes %XX back to raw bytes. Each call chooses whether a malformed escape fails or stays
 * literal.
 */
#include "core/util/percent.hpp"

#include "core/util/text.hpp"

namespace zelto {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: the byte 0xE4 becomes %E4.
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    // Both hex digits must lie inside the text, so a "%" in either of the last two places is a
    // malformed escape.
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = text::hex_value(text[i + 1]);
      lo = text::hex_value(text[i + 2]);
    }
    if (text[i] != '%') {
      out += text[i];
    } else if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (bad == BadEscape::keep) {
      out += '%';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace zelto
