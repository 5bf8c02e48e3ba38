/*
 * Turns values into JSON text and doubles into short decimal text. The dump functions differ only
 * in indentation, and non-ASCII text stays UTF-8. format_float asks to_chars for the shortest
 * scientific digits, then places the decimal point by the value's decimal exponent.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace zelto::json {

namespace {
// dump replaces invalid UTF-8 in strings with U+FFFD instead of throwing.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

// An indent of 2 gives the pretty form, and -1 gives the compact one.
std::string to_pretty(const Value& v) { return v.dump(2, ' ', false, kReplace); }
std::string to_pretty(const Ordered& v) { return v.dump(2, ' ', false, kReplace); }
std::string to_compact(const Value& v) { return v.dump(-1, ' ', false, kReplace); }
std::string to_compact(const Ordered& v) { return v.dump(-1, ' ', false, kReplace); }

std::string format_float(double v) {
  std::string out;
  // The sign is split off first, so -0.0 yields "-0.0". NaN returns without it.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";
  if (std::isinf(v)) return out + "inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  // With no precision given, to_chars yields the shortest round-tripping digits, e.g. 7.5 gives
  // "7.5e+00".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::stoi(sci.substr(epos + 1));
  int length = static_cast<int>(digits.size());
  // For 7.5: digits "75", exp 0, kk 1, k -1, so the second branch writes "7.5".
  int kk = exp + 1;         // 10^(kk-1) <= v < 10^kk
  int k = kk - length;      // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace zelto::json
