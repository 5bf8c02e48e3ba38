/*
 * Reads JSON in three ways: as a generic Value, as typed read_* calls that the caller strings
 * together into its own structures, or by skipping a value unread. pos_ advances through in_.
 * Error messages carry a 1-based line and a column that position_of works out only when an error
 * is raised. Integers build up in a uint64 and fall back to strtod when they overflow or carry a
 * fraction or exponent. Nested containers count against remaining_depth_, while next_element and
 * next_key enforce the commas and end_seq and end_map check the closing bracket.
 */
#include "core/json/reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json/writer.hpp"
#include "core/util/text.hpp"

namespace zelto::json {

namespace {

std::string with_position(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

DecodeError::DecodeError(const std::string& message, std::size_t line, std::size_t column)
    : Error(with_position(message, line, column)), message_(message), line_(line), column_(column) {}

Value parse(std::string_view text) {
  Reader r(text);
  Value v = r.read_value();
  r.end();
  return v;
}

Reader::Reader(std::string_view input) : in_(input) {}

// ---------------------------------------------------------------- positions

std::pair<std::size_t, std::size_t> Reader::position_of(std::size_t index) const {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (in_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return {line, index - start};
}

DecodeError Reader::error(const std::string& message) const {
  auto [line, column] = position_of(pos_);
  return DecodeError(message, line, column);
}

DecodeError Reader::peek_error(const std::string& message) const {
  auto [line, column] = position_of(std::min(pos_ + 1, in_.size()));
  return DecodeError(message, line, column);
}

// ---------------------------------------------------------------- bytes

int Reader::parse_whitespace() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      // Returns the next non-whitespace byte without consuming it, or -1 at the end of the input.
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) throw error("EOF while parsing a value");
    if (c != static_cast<unsigned char>(expected)) throw error("expected ident");
  }
}

bool Reader::peek_null() { return parse_whitespace() == 'n'; }

void Reader::end() {
  if (parse_whitespace() >= 0) throw peek_error("trailing characters");
}

// ---------------------------------------------------------------- numbers

Reader::Number Reader::parse_integer(bool positive) {
  // For a negative number the '-' has already been consumed, so start steps back one byte to
  // include it in the text that strtod reads.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  int c = next();
  if (c < 0) throw error("EOF while parsing a value");
  if (c == '0') {
    // A leading zero followed by another digit, as in "01", is rejected.
    if (is_digit(peek_or_null())) throw peek_error("invalid number");
    return parse_number(positive, 0, start);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    while (true) {
      int d = peek_or_null();
      if (!is_digit(d)) return parse_number(positive, significand, start);
      std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // Tests for overflow before multiplying. Example: after 1844674407370955161, the digit 6
      // would exceed 2^64 - 1, so the number switches to floating point.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        Number n{Number::F64};
        // The whole number is re-read as text from start, so the double is rounded from its full
        // digits.
        n.f = parse_long_integer(start);
        return n;
      }
      eat();
      significand = significand * 10 + digit;
    }
  }
  throw error("invalid number");
}

// The number's text runs from the sign (or first digit) to pos_; floats are
// converted from that text so the result is correctly rounded.
double Reader::finish_float(std::size_t start) {
  std::string text(in_.substr(start, pos_ - start));
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // Only infinity is rejected. "1e400" fails, while "1e-400" quietly becomes 0.
  if (std::isinf(v)) throw error("number out of range");
  return v;
}

double Reader::parse_long_integer(std::size_t start) {
  while (is_digit(peek_or_null())) eat();
  int c = peek_or_null();
  if (c == '.') {
    ignore_decimal(false);
  } else if (c == 'e' || c == 'E') {
    ignore_exponent(false);
  }
  return finish_float(start);
}

Reader::Number Reader::parse_number(bool positive, std::uint64_t significand, std::size_t start) {
  int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    if (c == '.') {
      ignore_decimal(false);
    } else {
      ignore_exponent(false);
    }
    Number n{Number::F64};
    n.f = finish_float(start);
    return n;
  }
  if (positive) {
    Number n{Number::U64};
    n.u = significand;
    return n;
  }
  // -0 and magnitudes beyond the signed range become floating point.
  if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    Number n{Number::F64};
    n.f = -static_cast<double>(significand);
    return n;
  }
  Number n{Number::I64};
  // -2^63 is handled on its own, because negating 2^63 as an int64 would overflow.
  n.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
            ? std::numeric_limits<std::int64_t>::min()
            : -static_cast<std::int64_t>(significand);
  return n;
}

// Uses the same grammar as parse_integer but builds no value. It serves skip_value.
void Reader::ignore_integer() {
  int c = next();
  if (c == '0') {
    if (is_digit(peek_or_null())) throw peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    throw error("invalid number");
  }
  int p = peek_or_null();
  if (p == '.') {
    ignore_decimal(true);
  } else if (p == 'e' || p == 'E') {
    ignore_exponent(true);
  }
}

// A skipped number reports a cut-off fraction or exponent as an invalid number;
// a parsed one reports the end of the input as such.
void Reader::ignore_decimal(bool skipping) {
  eat();
  bool digit = false;
  while (is_digit(peek_or_null())) {
    eat();
    digit = true;
  }
  if (!digit) {
    // Only a parsed number cut off at the end of the input gets the EOF message.
    if (!skipping && peek() < 0) throw peek_error("EOF while parsing a value");
    throw peek_error("invalid number");
  }
  int p = peek_or_null();
  if (p == 'e' || p == 'E') ignore_exponent(skipping);
}

void Reader::ignore_exponent(bool skipping) {
  eat();
  int p = peek_or_null();
  if (p == '+' || p == '-') eat();
  int c = next();
  if (c < 0 && !skipping) throw error("EOF while parsing a value");
  if (!is_digit(c)) throw error("invalid number");
  while (is_digit(peek_or_null())) eat();
}

// ---------------------------------------------------------------- strings

std::uint16_t Reader::decode_hex_escape() {
  // With fewer than four bytes left, pos_ jumps to the end so that the error points there.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    throw error("EOF while parsing a string");
  }
  std::uint16_t n = 0;
  // All four bytes are consumed before a bad digit is reported, so the error position lies after
  // the escape.
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int c = next();
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      valid = false;
    }
    n = static_cast<std::uint16_t>(n * 16 + v);
  }
  if (!valid) throw error("invalid escape");
  return n;
}

void Reader::parse_escape(std::string& out) {
  int c = next();
  if (c < 0) throw error("EOF while parsing a string");
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: throw error("invalid escape");
  }
  std::uint16_t n1 = decode_hex_escape();
  // A low surrogate (DC00–DFFF) cannot open a pair and is refused.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error("lone leading surrogate in hex escape");
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    if (peek() < 0) throw peek_error("EOF while parsing a string");
    if (peek() != '\\') {
      // The offending byte is consumed first, so the error points just past it.
      eat();
      throw error("unexpected end of hex escape");
    }
    eat();
    if (peek() < 0) throw peek_error("EOF while parsing a string");
    if (peek() != 'u') {
      eat();
      throw error("unexpected end of hex escape");
    }
    eat();
    std::uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error("lone leading surrogate in hex escape");
    char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    text::append_utf8(out, cp);
    return;
  }
  // A code point outside the surrogate range is encoded as it stands.
  text::append_utf8(out, n1);
}

std::string Reader::parse_str() {
  std::string out;
  // Plain bytes are copied in runs from `start`, which is reset after each escape, instead of one
  // byte at a time.
  std::size_t start = pos_;
  while (true) {
    if (pos_ >= in_.size()) throw error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      // UTF-8 is checked once over the whole decoded string, after the closing quote.
      if (!text::is_valid_utf8(out)) throw error("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      parse_escape(out);
      start = pos_;
      continue;
    }
    // The raw control character is consumed before the error, so the position points past it.
    if (c < 0x20) {
      ++pos_;
      throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
  }
}

// Skipping a string checks its escapes only for their form: a \u escape is
// four hex digits whatever code point it names, as the value may never be read.
void Reader::ignore_str() {
  while (true) {
    if (pos_ >= in_.size()) throw error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      ++pos_;
      int e = next();
      if (e < 0) throw error("EOF while parsing a string");
      if (e == 'u') {
        // The code unit is decoded only so that its four digits are checked, then discarded.
        decode_hex_escape();
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        throw error("invalid escape");
      }
      continue;
    }
    // Unlike parse_str, pos_ is not advanced here, so the position names the control byte itself.
    if (c < 0x20) throw error("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
  }
}

// ---------------------------------------------------------------- type errors

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

// A scalar is parsed in full so the message can quote it. An array or object is named without
// being consumed. A malformed literal throws its own parse error instead.
Reader::Unpositioned Reader::peek_invalid_type(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  std::string found;
  switch (c) {
    case 'n': eat(); parse_ident("ull"); found = "null"; break;
    case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
    case '-': eat(); found = describe(parse_integer(false)); break;
    case '"': eat(); found = "string " + text::debug_quoted(parse_str()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(c)) {
        found = describe(parse_integer(true));
        break;
      }
      throw peek_error("expected value");
  }
  // The message has no position yet; throw_unexpected passes it through fix before throwing.
  return Unpositioned{"invalid type: " + found + ", expected " + std::string(expected)};
}

void Reader::throw_unexpected(std::string_view expected) { throw fix(peek_invalid_type(expected)); }

// ---------------------------------------------------------------- scalar readers

bool Reader::read_bool() {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  // throw_unexpected always throws, so control never reaches the end of the function.
  throw_unexpected("a boolean");
}

std::string Reader::read_string(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != '"') throw_unexpected(expected);
  eat();
  return parse_str();
}

std::optional<std::string> Reader::read_option_string(std::string_view expected) {
  if (parse_whitespace() == 'n') {
    eat();
    parse_ident("ull");
    return std::nullopt;
  }
  return read_string(expected);
}

std::int64_t Reader::read_i64() {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  // Anything that cannot start a number is a type error that quotes the value found.
  if (c != '-' && !is_digit(c)) throw_unexpected("i64");
  if (c == '-') eat();
  Number n = parse_integer(c != '-');
  switch (n.kind) {
    case Number::I64: return n.i;
    case Number::U64:
      // An integer beyond the int64 range is an "invalid value", while a float is an "invalid
      // type".
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw error("invalid value: " + describe(n) + ", expected i64");
      return static_cast<std::int64_t>(n.u);
    case Number::F64: break;
  }
  throw error("invalid type: " + describe(n) + ", expected i64");
}

// Example: read_u32 on 4294967296 throws "invalid value: integer `4294967296`, expected u32". A
// negative integer is also an invalid value. -0 parses as a float and so counts as an invalid
// type.
std::uint64_t Reader::read_unsigned(std::string_view name, std::uint64_t max) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) throw_unexpected(name);
  if (c == '-') eat();
  Number n = parse_integer(c != '-');
  switch (n.kind) {
    case Number::U64:
      if (n.u > max) throw error("invalid value: " + describe(n) + ", expected " + std::string(name));
      return n.u;
    case Number::I64: throw error("invalid value: " + describe(n) + ", expected " + std::string(name));
    case Number::F64: break;
  }
  throw error("invalid type: " + describe(n) + ", expected " + std::string(name));
}

std::uint64_t Reader::read_u64() { return read_unsigned("u64", std::numeric_limits<std::uint64_t>::max()); }

std::uint32_t Reader::read_u32() {
  // read_unsigned has already bounded the value by the u32 maximum, so the cast keeps it intact.
  return static_cast<std::uint32_t>(read_unsigned("u32", std::numeric_limits<std::uint32_t>::max()));
}

bool Reader::take_null() {
  // Only a leading 'n' is consumed; any other value is left for the typed read that follows.
  if (parse_whitespace() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

std::optional<bool> Reader::read_option_bool() {
  if (take_null()) return std::nullopt;
  return read_bool();
}

std::optional<std::int64_t> Reader::read_option_i64() {
  if (take_null()) return std::nullopt;
  return read_i64();
}

std::optional<std::uint64_t> Reader::read_option_u64() {
  if (parse_whitespace() == 'n') {
    eat();
    parse_ident("ull");
    return std::nullopt;
  }
  return read_u64();
}

std::vector<std::string> Reader::read_string_seq() {
  std::vector<std::string> out;
  read_seq([&] { out.push_back(read_string()); });
  return out;
}

// ---------------------------------------------------------------- containers

void Reader::enter() {
  // Each container entered counts against remaining_depth_, and dropping below zero aborts the
  // read.
  if (--remaining_depth_ < 0) throw peek_error("recursion limit exceeded");
}

// `first` is true until the first element is found and makes a comma compulsory between elements.
// Returning false leaves the ']' unread for end_seq. A leading comma, as in "[,1]", gets past this
// check and then fails in the value read as "expected value".
bool Reader::next_element(bool& first) {
  int c = parse_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) throw peek_error("expected `,` or `]`");
    first = false;
  } else {
    throw peek_error("EOF while parsing a list");
  }
  if (c == ']') throw peek_error("trailing comma");
  if (c < 0) throw peek_error("EOF while parsing a value");
  return true;
}

// Works like next_element, but each entry must begin with a string key. The key is decoded with
// its escapes, and the colon is left for parse_object_colon.
std::optional<std::string> Reader::next_key(bool& first) {
  int c = parse_whitespace();
  if (c == '}') return std::nullopt;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) throw peek_error("expected `,` or `}`");
    first = false;
  } else {
    throw peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    eat();
    return parse_str();
  }
  if (c == '}') throw peek_error("trailing comma");
  if (c < 0) throw peek_error("EOF while parsing a value");
  throw peek_error("key must be a string");
}

void Reader::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) throw peek_error("EOF while parsing an object");
  throw peek_error("expected `:`");
}

// Checks the closing bracket after a sequence's last element and separates a trailing comma from
// any other stray text.
void Reader::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') throw peek_error("trailing comma");
    throw peek_error("trailing characters");
  }
  if (c < 0) throw peek_error("EOF while parsing a list");
  throw peek_error("trailing characters");
}

void Reader::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == '}') throw peek_error("trailing comma");
    throw peek_error("trailing characters");
  }
  if (c < 0) throw peek_error("EOF while parsing an object");
  throw peek_error("trailing characters");
}

// A record may be written either as an array or as an object; the caller is told which form it
// got. Either form counts against the depth limit.
Reader::Form Reader::begin_record(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c == '[' || c == '{') {
    enter();
    eat();
    return c == '[' ? Form::Seq : Form::Map;
  }
  throw_unexpected(expected);
}

// ---------------------------------------------------------------- any value

Value Reader::read_value() { return read_value_inner(); }

// Recursive. Its depth is bounded by enter() on each array and object.
Value Reader::read_value_inner() {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  switch (c) {
    case 'n': eat(); parse_ident("ull"); return Value(nullptr);
    case 't': eat(); parse_ident("rue"); return Value(true);
    case 'f': eat(); parse_ident("alse"); return Value(false);
    case '"': eat(); return Value(parse_str());
    case '[': {
      enter();
      eat();
      Value arr = Value::array();
      bool first = true;
      while (next_element(first)) arr.push_back(read_value_inner());
      // The depth is restored before the closing bracket is checked.
      leave();
      end_seq();
      return arr;
    }
    case '{': {
      enter();
      eat();
      Value obj = Value::object();
      bool first = true;
      while (auto key = next_key(first)) {
        parse_object_colon();
        // A repeated key keeps its last value.
        obj[*key] = read_value_inner();
      }
      leave();
      end_map();
      return obj;
    }
    default: break;
  }
  // The sign is consumed here, and positive = false tells parse_integer to fold it back into the
  // number's text.
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number n = parse_integer(c != '-');
    switch (n.kind) {
      case Number::U64: return Value(n.u);
      case Number::I64: return Value(n.i);
      case Number::F64: return Value(n.f);
    }
  }
  throw peek_error("expected value");
}

// No depth limit applies here: the open containers live on the heap-allocated stack.
void Reader::skip_value() {
  // Iterative, so a deeply nested unknown value cannot exhaust the stack.
  std::vector<char> stack;
  while (true) {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    // frame is non-zero only when this pass has just opened a container.
    char frame = 0;
    switch (c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); ignore_integer(); break;
      case '"': eat(); ignore_str(); break;
      case '[':
      case '{': eat(); frame = static_cast<char>(c); break;
      default:
        if (is_digit(c)) {
          ignore_integer();
          break;
        }
        throw peek_error("expected value");
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else {
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Consumes the punctuation after a value or opening bracket. A comma moves on to the next
    // entry, and a matching closer pops to the enclosing container. Right after an opening bracket
    // a comma is not accepted, but a closer is, so "[]" and "{}" close at once.
    while (true) {
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (p < 0) throw peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) throw peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Inside an object, every entry needs a string key and a colon before its value.
    if (frame == '{') {
      int k = parse_whitespace();
      if (k == '"') {
        eat();
      } else if (k < 0) {
        throw peek_error("EOF while parsing an object");
      } else {
        throw peek_error("key must be a string");
      }
      ignore_str();
      int colon = parse_whitespace();
      if (colon == ':') {
        eat();
      } else if (colon < 0) {
        throw peek_error("EOF while parsing an object");
      } else {
        throw peek_error("expected `:`");
      }
    }
    // The current container is pushed back so that the next value returns to it.
    stack.push_back(frame);
  }
}

}  // namespace zelto::json
