/*
 * Checks the text helpers: repairing invalid UTF-8 with U+FFFD, cutting by scalar values, trimming
 * Unicode white space, quoting for debug output, escaping controls so a peer's text stays on one
 * log line, and joining an Error with its causes. Each output of utf8_lossy is also checked with
 * is_valid_utf8, so the two helpers must agree on what valid UTF-8 is.
 */
#include "core/util/error.hpp"
#include "core/util/text.hpp"

#include <gtest/gtest.h>

using namespace zelto;

// E4 B8 is a valid start cut short and gets one replacement. ED may only be followed by 80 to 9F,
// so each surrogate byte is replaced. C0 never starts a sequence, so both overlong bytes are
// replaced.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                     // 中 stays
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                    // lone invalid byte
      {"\xE4\xB8", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xE4\xB8" "A", "\xEF\xBF\xBD" "A"},                  // cut by ASCII
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // emoji stays
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(text::is_valid_utf8(text::utf8_lossy(c.in)));
  }
  EXPECT_FALSE(text::is_valid_utf8("\xE4\xB8"));
}

TEST(Scalars, TruncateCountsScalarValuesNotBytes) {
  std::string chinese;
  // 3000 three-byte scalars; cut at 2000, they take 6000 bytes.
  for (int i = 0; i < 3000; ++i) chinese += "\xE4\xB8\xAD";
  auto cut = text::truncate_scalars(chinese, 2000);
  EXPECT_EQ(cut.size(), 6000u);
  EXPECT_EQ(text::count_scalars(cut), 2000u);
  // A text shorter than the limit comes back whole.
  EXPECT_EQ(text::truncate_scalars("abc", 10), "abc");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(text::trim_white_space("\xE3\x80\x80x\xE3\x80\x80"), "x");  // ideographic space
  EXPECT_EQ(text::trim_white_space("\xC2\xA0\xE2\x80\x83 y"), "y");     // NBSP, em space
  EXPECT_EQ(text::trim_white_space("\xE2\x80\x8B" "z"), "\xE2\x80\x8B" "z");  // zero width is not white space
  EXPECT_EQ(text::trim_white_space("   "), "");
}

TEST(DebugQuoted, EscapesLikeTheDebugForm) {
  EXPECT_EQ(text::debug_quoted("wake"), "\"wake\"");
  EXPECT_EQ(text::debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(text::debug_quoted(std::string("\x1b\0", 2)), "\"\\u{1b}\\0\"");
  EXPECT_EQ(text::debug_quoted("\xE4\xB8\xAD"), "\"\xE4\xB8\xAD\"");
}

TEST(ErrorChain, FullTextJoinsCauses) {
  Error inner("Address already in use");
  Error outer("bind tcp", inner);
  // what() holds only the outer message, while full_text walks the causes and joins them with ":
  // ".
  EXPECT_STREQ(outer.what(), "bind tcp");
  EXPECT_EQ(outer.full_text(), "bind tcp: Address already in use");
  Error top("start", outer);
  EXPECT_EQ(top.full_text(), "start: bind tcp: Address already in use");
  // A plain standard exception has no causes, so its text is just what().
  EXPECT_EQ(full_error_text(std::runtime_error("x")), "x");
}

TEST(EscapeControls, OneLineWhateverThePeerSent) {
  EXPECT_EQ(text::escape_controls("[pair] request from Pixel 8"), "[pair] request from Pixel 8");
  EXPECT_EQ(text::escape_controls("evil\n1797000000 [app] forged\x1b[2J"), "evil\\n1797000000 [app] forged\\u{1b}[2J");
  EXPECT_EQ(text::escape_controls("a\rb\tc\"d\\e"), "a\\rb\\tc\"d\\e");  // quotes and backslashes stay
  // Bytes C2 85 are the C1 control U+0085 and are escaped too, whereas invalid bytes are replaced
  // rather than escaped.
  EXPECT_EQ(text::escape_controls("\xE4\xB8\xAD\xC2\x85"), "\xE4\xB8\xAD\\u{85}");
  EXPECT_EQ(text::escape_controls("bad \xff"), "bad \xEF\xBF\xBD");
}
