#pragma once
// The one strict JSON reader of the program.
//
// Every JSON text that comes from outside (files, frames, pages) is decoded here.
// The reader is a pull decoder whose error texts and positions follow the
// conventions our peers and stored files were written against:
//   invalid type: null, expected a boolean at line 3 column 17
//   missing field `psk` at line 1 column 52
//   EOF while parsing a value at line 1 column 0
// A position is the line (from 1) and the column of the last byte read on that
// line (0 when none was read). Integers are kept apart as unsigned 64-bit,
// signed 64-bit (negative only) and floating point. A byte-order mark is not
// accepted, and containers nest at most 128 deep.
//
// nlohmann's own parser and get<> are lax (7.5 -> 7, -1 -> u64 max); never use
// them on outside input.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.hpp"

namespace zelto::json {

using Value = nlohmann::json;            // free-form: keys sorted at every depth
using Ordered = nlohmann::ordered_json;  // records: fields in declaration order

// A decoding error. what() carries the position suffix when there is one;
// message() is the text without it (what a decoder of an in-memory value says).
class DecodeError : public Error {
 public:
  DecodeError(const std::string& message, std::size_t line, std::size_t column);
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// Parses exactly one JSON value; white space may surround it.
Value parse(std::string_view text);
inline Value parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// How a record is laid out for decoding.
struct RecordShape {
  std::string_view name;                     // "Config": expected text "struct Config"
  std::span<const std::string_view> fields;  // declaration order
  std::size_t seq_min;                       // values the array form must give at least
};

class Reader {
 public:
  explicit Reader(std::string_view input);

  bool read_bool();
  std::string read_string(std::string_view expected = "a string");
  std::optional<std::string> read_option_string(std::string_view expected = "a string");
  std::int64_t read_i64();
  std::uint64_t read_u64();
  std::uint32_t read_u32();
  std::optional<std::uint64_t> read_option_u64();
  std::optional<bool> read_option_bool();
  std::optional<std::int64_t> read_option_i64();
  std::vector<std::string> read_string_seq();
  Value read_value();
  // Skips one value of any kind, checking its syntax.
  void skip_value();

  // Reads a sequence, calling read_element() for each element.
  template <class F>
  void read_seq(F&& read_element, std::string_view expected = "a sequence");

  // Reads a record given as an object or as an array of its field values.
  // read_field(i) decodes field i at the current position. For the object form,
  // unknown keys are skipped and on_missing(i) is asked for every field that did
  // not occur (in declaration order): it sets the default and returns true, or
  // returns false for a required field.
  template <class Read, class Missing>
  void read_record(const RecordShape& shape, Read&& read_field, Missing&& on_missing);

  // Fails with "trailing characters" unless only white space is left.
  void end();

  // Whether the next value is null (after white space), without consuming it.
  bool peek_null();

 private:
  enum class Form { Map, Seq };

  struct Unpositioned {
    std::string message;
  };

  // Positions.
  DecodeError error(const std::string& message) const;       // at the last byte read
  DecodeError peek_error(const std::string& message) const;  // including the next byte
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;

  // Bytes.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  int peek_or_null() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : 0; }
  void eat() { ++pos_; }
  int next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : -1; }
  int parse_whitespace();
  void parse_ident(std::string_view rest);

  // Scalars.
  std::uint64_t read_unsigned(std::string_view name, std::uint64_t max);
  bool take_null();  // consumes a null, if that is what comes next
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number parse_integer(bool positive);
  Number parse_number(bool positive, std::uint64_t significand, std::size_t start);
  double parse_long_integer(std::size_t start);
  double finish_float(std::size_t start);
  std::string parse_str();  // after the opening quote
  void ignore_str();
  void ignore_integer();
  void ignore_decimal(bool skipping);
  void ignore_exponent(bool skipping);
  void parse_escape(std::string& out);
  std::uint16_t decode_hex_escape();

  // serde-style "unexpected" description of the value at hand, consuming scalars.
  Unpositioned peek_invalid_type(std::string_view expected);
  static std::string describe(const Number& n);
  DecodeError fix(const Unpositioned& u) const { return error(u.message); }

  // Containers.
  void enter();  // depth check before a container is opened
  void leave() { ++remaining_depth_; }
  std::optional<std::string> next_key(bool& first);  // nullopt at '}' (not consumed)
  bool next_element(bool& first);                     // false at ']' (not consumed)
  void parse_object_colon();
  void end_seq();
  void end_map();
  Form begin_record(std::string_view expected);

  Value read_value_inner();
  [[noreturn]] void throw_unexpected(std::string_view expected);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
};

template <class F>
void Reader::read_seq(F&& read_element, std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != '[') throw_unexpected(expected);
  enter();
  eat();
  bool first = true;
  while (next_element(first)) read_element();
  leave();
  end_seq();
}

template <class Read, class Missing>
void Reader::read_record(const RecordShape& shape, Read&& read_field, Missing&& on_missing) {
  std::string expected = "struct " + std::string(shape.name);
  Form form = begin_record(expected);
  const std::size_t n = shape.fields.size();
  std::optional<Unpositioned> failure;
  if (form == Form::Seq) {
    bool first = true;
    std::size_t i = 0;
    for (; i < n; ++i) {
      if (!next_element(first)) break;
      read_field(i);
    }
    if (i < n) {
      if (i < shape.seq_min) {
        failure = Unpositioned{"invalid length " + std::to_string(i) + ", expected " + expected +
                               " with " + std::to_string(n) + " elements"};
      } else {
        for (std::size_t k = i; k < n; ++k) on_missing(k);
      }
    }
    leave();
    if (failure) {
      try {
        end_seq();
      } catch (const DecodeError&) {
      }
      throw fix(*failure);
    }
    end_seq();
    return;
  }
  std::uint64_t seen = 0;
  bool first = true;
  while (auto key = next_key(first)) {
    std::size_t idx = n;
    for (std::size_t k = 0; k < n; ++k)
      if (shape.fields[k] == *key) idx = k;
    if (idx < n && (seen >> idx & 1)) {
      failure = Unpositioned{"duplicate field `" + std::string(shape.fields[idx]) + "`"};
      break;
    }
    parse_object_colon();
    if (idx == n) {
      skip_value();
      continue;
    }
    seen |= std::uint64_t{1} << idx;
    read_field(idx);
  }
  if (!failure) {
    for (std::size_t k = 0; k < n; ++k) {
      if (seen >> k & 1) continue;
      if (!on_missing(k)) {
        failure = Unpositioned{"missing field `" + std::string(shape.fields[k]) + "`"};
        break;
      }
    }
  }
  leave();
  if (failure) {
    try {
      end_map();
    } catch (const DecodeError&) {
    }
    throw fix(*failure);
  }
  end_map();
}

}  // namespace zelto::json
