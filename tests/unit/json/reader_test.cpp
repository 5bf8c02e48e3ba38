/*
 * Tests the JSON layer. parse turns text into a Value or throws a DecodeError whose text names the
 * fault and its line and column. Reader reads typed values one at a time and rejects trailing
 * input when end() is called, and the writer formats floats and whole documents. The helpers turn
 * a thrown DecodeError into its message, so each case compares one string, with "<no error>" when
 * nothing was thrown.
 */
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

using zelto::json::DecodeError;
using zelto::json::parse;
using zelto::json::Reader;
using zelto::json::Value;

namespace {

std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}

// end() is called after f, so text left over after the value read is reported as well as a wrong
// type.
template <class F>
std::string read_error(std::string_view text, F&& f) {
  try {
    Reader r(text);
    f(r);
    r.end();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(JsonSyntax, ErrorTextsCarryLineAndColumn) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte-order mark refused
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.error) << "input: " << c.in;
}

// 128 nested levels pass, and the 129th opening bracket fails at its own column. Each object
// level, {"a":, is 5 characters, so the 129th brace is at 128 * 5 + 1 = 641.
TEST(JsonSyntax, NestingIsLimitedTo128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects + "1" + std::string(129, '}')),
            "recursion limit exceeded at line 1 column 641");
}

// Integers without a sign are unsigned, and negative ones that fit 64 bits are signed. A fraction,
// an exponent, -0 or a value past the unsigned 64-bit range makes a float, so 7.0 and 1e2 are
// floats though they are whole.
TEST(JsonValues, NumbersKeepTheirKind) {
  Value v = parse("[0, 18446744073709551615, -1, -9223372036854775808, -0, 1.5, 18446744073709551616, 7.0, 1e2]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<std::int64_t>(), -1);
  EXPECT_EQ(v[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[4].is_number_float());  // -0 is a float
  EXPECT_TRUE(std::signbit(v[4].get<double>()));
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());  // beyond u64
  EXPECT_DOUBLE_EQ(v[6].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v[7].is_number_float());
  EXPECT_TRUE(v[8].is_number_float());
}

TEST(JsonValues, StringsAndObjects) {
  // The escaped surrogate pair decodes to one four-byte UTF-8 sequence, the escaped slash to a
  // plain slash, and the second "a" replaces the first.
  Value v = parse(" {\"b\":\"\\ud83d\\ude00\\n\\/\",\"a\":[true,false,null],\"a\":{}} ");
  EXPECT_EQ(v["b"].get<std::string>(), "\xF0\x9F\x98\x80\n/");
  EXPECT_TRUE(v["a"].is_object());  // a repeated key keeps the last value
  EXPECT_EQ(parse("\"\xE4\xB8\xAD\"").get<std::string>(), "\xE4\xB8\xAD");
  EXPECT_TRUE(parse("[]").is_array());
  EXPECT_TRUE(parse("\"x\"").is_string());
}

// The position is where reading stopped. For a scalar it is after the value, so null ends at
// column 4. It is column 0 for a sequence or map met where a boolean was wanted, and the offending
// element in a string sequence. Integers that don't fit are invalid values, while
// -9223372036854775809 and -0 were already parsed as floats and so are invalid types.
TEST(JsonTypedReads, InvalidTypeAndValueTexts) {
  struct Case {
    std::string in;
    std::string error;
    int kind;  // 0 bool, 1 i64, 2 u64, 3 string, 4 string seq
  } cases[] = {
      {"null", "invalid type: null, expected a boolean at line 1 column 4", 0},
      {" 5", "invalid type: integer `5`, expected a boolean at line 1 column 2", 0},
      {"\"yes\"", "invalid type: string \"yes\", expected a boolean at line 1 column 5", 0},
      {"[true]", "invalid type: sequence, expected a boolean at line 1 column 0", 0},
      {"{}", "invalid type: map, expected a boolean at line 1 column 0", 0},
      {"7.5", "invalid type: floating point `7.5`, expected i64 at line 1 column 3", 1},
      {"\"30\"", "invalid type: string \"30\", expected i64 at line 1 column 4", 1},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19", 1},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20", 1},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2", 1},
      {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4", 1},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2", 2},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3", 2},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 5", 3},
      {"\"a\"", "invalid type: string \"a\", expected a sequence at line 1 column 3", 4},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2", 4},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.in, [&](Reader& r) {
      switch (c.kind) {
        case 0: r.read_bool(); break;
        case 1: r.read_i64(); break;
        case 2: r.read_u64(); break;
        case 3: r.read_string(); break;
        case 4: r.read_string_seq(); break;
      }
    });
    EXPECT_EQ(got, c.error) << "input: " << c.in;
  }
}

TEST(JsonTypedReads, AcceptedValues) {
  Reader a("-1");
  EXPECT_EQ(a.read_i64(), -1);
  Reader b("18446744073709551615");
  EXPECT_EQ(b.read_u64(), UINT64_MAX);
  Reader c("null");
  EXPECT_EQ(c.read_option_string(), std::nullopt);
  Reader d("[\"a\", \"b\"]");
  EXPECT_EQ(d.read_string_seq(), (std::vector<std::string>{"a", "b"}));
}

// skip_value walks 5000 nested levels where parse stops at 128, yet it still checks the syntax.
// Its text for [1,] is "expected value", not the trailing comma that parse reports.
TEST(JsonSkip, UnknownValuesAreCheckedButNotLimitedInDepth) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Reader r(deep);
  EXPECT_NO_THROW(r.skip_value());
  EXPECT_NO_THROW(r.end());
  EXPECT_EQ(read_error("[1,]", [](Reader& x) { x.skip_value(); }), "expected value at line 1 column 4");
  EXPECT_EQ(read_error("{\"a\" 1}", [](Reader& x) { x.skip_value(); }), "expected `:` at line 1 column 6");
  EXPECT_EQ(read_error("{\"a\":[1,{\"b\":nul}]}", [](Reader& x) { x.skip_value(); }),
            "expected ident at line 1 column 17");
}

// Whole floats keep a ".0" and are written in full up to 1e15; from 1e16 the exponent form is
// used. Small values are written as decimals down to 1e-5 and in exponent form below that, with no
// plus sign or padded exponent.
TEST(JsonFloatText, ShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {7.5, "7.5"},          {7.0, "7.0"},   {0.0, "0.0"},     {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},          {1e16, "1e16"},   {1.5e16, "1.5e16"},
      {0.0001, "0.0001"},    {1e-5, "0.00001"}, {1.5e-5, "0.000015"}, {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},  {123.456, "123.456"}, {-9.223372036854776e18, "-9.223372036854776e18"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelto::json::format_float(c.v), c.text);
}

TEST(JsonWriter, PrettyAndCompactForms) {
  zelto::json::Ordered rec;
  rec["z"] = 1;
  rec["a"] = zelto::json::Ordered::array();
  rec["m"] = {{"k", "\x01\"\\\xE4\xB8\xAD"}};
  EXPECT_EQ(zelto::json::to_pretty(rec),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"k\": \"\\u0001\\\"\\\\\xE4\xB8\xAD\"\n  }\n}");
  Value v = {{"t", "ping"}, {"b", 1}};
  EXPECT_EQ(zelto::json::to_compact(v), "{\"b\":1,\"t\":\"ping\"}");
  // A string holding an invalid byte is still written, with that byte replaced by the three bytes
  // shown.
  Value bad = std::string("a\xff");
  EXPECT_EQ(zelto::json::to_compact(bad), "\"a\xEF\xBF\xBD\"");
}
