#include "core/util/clean_text.hpp"

#include <algorithm>

#include "core/util/text.hpp"

namespace zelto::text {

namespace {

constexpr char32_t ESC = 0x1B;
constexpr char32_t BEL = 0x07;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_line_break(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool byte_in(std::string_view s, std::size_t pos, unsigned lo, unsigned hi) {
  if (pos >= s.size()) return false;
  unsigned b = static_cast<unsigned char>(s[pos]);
  return b >= lo && b <= hi;
}

// The rest of a control sequence after its introducer: parameters,
// intermediates, one final byte.
void skip_csi(std::string_view s, std::size_t& pos) {
  while (byte_in(s, pos, 0x30, 0x3F)) ++pos;
  while (byte_in(s, pos, 0x20, 0x2F)) ++pos;
  if (byte_in(s, pos, 0x40, 0x7E)) ++pos;
}

// The rest of a string sequence (OSC, DCS, SOS, PM, APC): up to BEL or the
// string terminator (ESC \ or U+009C), both taken with it. Another ESC ends
// it too, as terminals do, and starts a sequence of its own. Unterminated:
// to the end of the text.
void skip_string(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    unsigned b = static_cast<unsigned char>(s[pos]);
    if (b == BEL) {
      ++pos;
      return;
    }
    if (b == ESC) {
      if (pos + 1 < s.size() && s[pos + 1] == '\\') pos += 2;
      return;
    }
    if (b == 0xC2 && pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x9C) {
      pos += 2;
      return;
    }
    ++pos;
  }
}

// After ESC: the sequence it introduces. An ESC before anything else (a
// control, a letter of another script, the end) goes alone.
void skip_escape(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return;
  const char next = s[pos];
  if (next == '[') {
    skip_csi(s, ++pos);
  } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
    skip_string(s, ++pos);
  } else if (byte_in(s, pos, 0x20, 0x2F)) {
    while (byte_in(s, pos, 0x20, 0x2F)) ++pos;
    if (byte_in(s, pos, 0x30, 0x7E)) ++pos;
  } else if (byte_in(s, pos, 0x30, 0x7E)) {
    ++pos;
  }
}

}  // namespace

std::string clean_text(std::string_view raw, const CleanRule& rule) {
  if (rule.max_chars == 0) return {};
  std::string repaired;
  std::string_view s = raw;
  if (!is_valid_utf8(raw)) {
    repaired = utf8_lossy(raw);
    s = repaired;
  }

  std::string out;
  out.reserve(std::min<std::size_t>(s.size(), rule.max_chars * 4));
  std::size_t kept = 0;
  std::size_t last_start = 0;  // where the last kept character begins
  bool cut = false;
  bool pending_space = false;  // a run of line breaks on one line
  auto keep = [&](char32_t c) {
    if (kept == rule.max_chars) {
      cut = true;
      return false;
    }
    last_start = out.size();
    append_utf8(out, c);
    ++kept;
    return true;
  };

  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = next_scalar(s, pos);
    if (is_line_break(c)) {
      if (c == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
      if (!rule.line_breaks) {
        pending_space = kept > 0;
        continue;
      }
      if (!keep('\n')) break;
      continue;
    }
    if (c == ESC) {
      skip_escape(s, pos);
      continue;
    }
    if (c == 0x9B) {  // CSI as one C1 character
      skip_csi(s, pos);
      continue;
    }
    if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {  // DCS, SOS, OSC, PM, APC
      skip_string(s, pos);
      continue;
    }
    if (c == '\t') {
      c = ' ';
    } else if (is_control(c) || is_bidi_control(c)) {
      continue;
    }
    if (pending_space) {
      pending_space = false;
      if (!keep(' ')) break;
    }
    if (!keep(c)) break;
  }
  if (cut) {
    out.resize(last_start);
    out += "\xE2\x80\xA6";  // …
  }
  return rule.markup ? markup_escape(out) : out;
}

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_sms_code(std::string_view code) {
  if (code.empty() || code.size() > 16) return false;
  for (char c : code) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace zelto::text
