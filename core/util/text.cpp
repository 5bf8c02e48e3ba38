/*
 * Validates, repairs and walks UTF-8 text. valid_seq_len is the one validator behind utf8_lossy
 * and is_valid_utf8. next_scalar, truncate_scalars, count_scalars and trim_white_space decode
 * without checking, so they expect text that already passed it. append_escaped repairs its input
 * first, then decodes scalar by scalar and re-encodes with append_utf8; debug_quoted and
 * escape_controls share it.
 */
#include "core/util/text.hpp"

#include <cstdio>

namespace zelto::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes at
// i do not start one; `bad_len` receives the length of the maximal invalid
// subpart (at least 1) in that case.
std::size_t valid_seq_len(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  bad_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  // The lead byte fixes how many continuation bytes follow and narrows the first one's range, as
  // UTF-8 requires. E0 needs A0..BF to refuse overlong forms, and ED allows at most 9F to refuse
  // surrogates. F0 needs at least 90, and F4 allows at most 8F to stay below U+110000. C0, C1 and
  // F5..FF never start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad_len = k;
      return 0;
    }
    unsigned x = b(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // bad_len = k counts the lead byte and the continuation bytes already accepted, which make up
    // the maximal invalid subpart. For example, E2 82 41 gives bad_len 2, so utf8_lossy emits one
    // U+FFFD and resumes at 41; a sequence cut off by the end behaves the same.
    if (x < l || x > h) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t n = valid_seq_len(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping the whole invalid subpart makes each subpart become exactly one replacement
      // character.
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t n = valid_seq_len(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// No bounds or validity checks: the lead byte alone picks the length, so pos must sit at the start
// of a sequence in valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if (c < 0xF0) {
    char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
               (b(pos + 3) & 0x3F);
  pos += 4;
  return r;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Stops after max_scalars scalars or at the end, whichever comes first, so only whole sequences
// are kept; max_scalars 0 yields an empty string.
std::string truncate_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size() && n < max_scalars) {
    next_scalar(s, pos);
    ++n;
  }
  return std::string(s.substr(0, pos));
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), which equals the scalar count
  // only for valid UTF-8.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_white_space(std::string_view s) {
  std::size_t start = 0;
  // Each scalar is decoded into the copy p, so start only moves past scalars already known to be
  // white space.
  while (start < s.size()) {
    std::size_t p = start;
    if (!is_white_space(next_scalar(s, p))) break;
    start = p;
  }
  // end marks the byte after the last non-white scalar; starting it at start makes an all-white
  // input yield an empty string.
  std::size_t end = start, pos = start;
  while (pos < s.size()) {
    char32_t c = next_scalar(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return std::string(s.substr(start, end - start));
}

namespace {

// Appends `s` with control characters escaped; `quotes` also escapes the quote
// and the backslash (the debug form of a string).
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  // Repair comes before decoding because next_scalar trusts its input; valid text is copied
  // unchanged.
  std::string fixed = is_valid_utf8(s) ? std::string(s) : utf8_lossy(s);
  std::size_t pos = 0;
  while (pos < fixed.size()) {
    char32_t c = next_scalar(fixed, pos);
    if (quotes && c == '"') {
      out += "\\\"";
    } else if (quotes && c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  append_escaped(out, s, false);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zelto::text
