/*
 * Checks the JSON forms of a snippet record. parse_snippet_list reads a list whose entries may be
 * objects or arrays in field order, fills in optional fields, and reports refusals as DecodeError
 * text with a line and column. snippet_to_value and snippet_from_value convert a single record
 * both ways. list_error turns a parse failure into its message, or "<no error>".
 */
#include "core/snippets/snippet.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

using namespace zelto;

namespace {
std::string list_error(const std::string& text) {
  try {
    parse_snippet_list(text);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}
}  // namespace

TEST(SnippetList, DefaultsAndRequiredFields) {
  // The array entry gives all nine fields in order, and the object with an unknown extra key is
  // still accepted.
  auto list = parse_snippet_list(
      R"([{"id":"s1","title":"T","text":"body","pinned":true,"created_at":1,"updated_at":2},
          {"id":"s2","title":"","text":"x","pinned":false,"created_at":3,"updated_at":4,"version":7,"deleted":true,"deleted_at":5,"extra":1},
          ["s3","t","x",false,1,2,3,false,null]])");
  ASSERT_EQ(list.size(), 3u);
  // Without version, deleted and deleted_at, a record gets 0, false and no value.
  EXPECT_EQ(list[0].version, 0u);
  EXPECT_FALSE(list[0].deleted);
  EXPECT_EQ(list[0].deleted_at, std::nullopt);
  EXPECT_EQ(list[1].deleted_at, 5u);
  EXPECT_EQ(list[1].version, 7u);
  EXPECT_EQ(list[2].id, "s3");
}

TEST(SnippetList, Refusals) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"s","title":"t","text":"x","pinned":false,"created_at":1}])",
       "missing field `updated_at` at line 1 column 64"},
      {R"([{"id":"s","title":"t","text":"x","pinned":false,"created_at":-1,"updated_at":1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"([["s","t","x",false,1,2]])", "invalid length 6, expected struct Snippet with 9 elements at line 1 column 24"},
      {R"([] [])", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_error(c.in), c.error) << c.in;
}

TEST(SnippetWire, DeletedAtOnlyWhenPresentAndRoundTrip) {
  Snippet live{"s1", "T", "text", true, 10, 20, 3, false, std::nullopt};
  json::Value v = snippet_to_value(live);
  // Keys come out in alphabetical order, and deleted_at is left out while it has no value.
  EXPECT_EQ(json::to_compact(v),
            R"({"created_at":10,"deleted":false,"id":"s1","pinned":true,"text":"text","title":"T","updated_at":20,"version":3})");
  EXPECT_EQ(snippet_from_value(v), live);
  Snippet tomb = live;
  tomb.deleted = true;
  tomb.deleted_at = 30;
  EXPECT_EQ(snippet_to_value(tomb)["deleted_at"], 30);
  EXPECT_EQ(snippet_from_value(snippet_to_value(tomb)), tomb);
  // An object missing fields, or a value that is not an object, gives nullopt instead of throwing.
  EXPECT_EQ(snippet_from_value(json::Value{{"id", "x"}}), std::nullopt);
  EXPECT_EQ(snippet_from_value(json::Value("text")), std::nullopt);
}
