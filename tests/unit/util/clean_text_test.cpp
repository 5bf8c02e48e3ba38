// The cleaning rule for texts from outside: hostile inputs of every kind
// (markup, terminal escapes, bidi overrides, line breaks, NUL, invalid UTF-8,
// texts of megabytes), the cap, the markup escape, and SMS codes.
#include "core/util/clean_text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/util/text.hpp"

using namespace zelto;
using text::clean_text;
using text::CleanRule;

namespace {

// Reserves the final size up front, since some callers build inputs of several megabytes.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The default rule keeps one line and caps at the shown-text limit, 1,000 scalar values (see the
// cap cases below). The three fields are max_chars, line_breaks and markup.
const CleanRule LINE{};                                        // one line, capped
const CleanRule LINES{text::SHOWN_TEXT_LIMIT, true, false};    // lines kept
const CleanRule MARKUP{text::SHOWN_TEXT_LIMIT, true, true};    // a notification body that reads markup

// No control character (but "\n" where lines are kept), no bidi control,
// valid UTF-8, within the cap.
void expect_clean(const std::string& out, const CleanRule& rule, const std::string& what) {
  // Asserted first, since the scan below walks the text one scalar value at a time.
  ASSERT_TRUE(text::is_valid_utf8(out)) << what;
  // The markup escape can turn one character into as many as six ("&quot;"), and the cap is
  // applied before escaping. A markup rule may therefore give up to six times max_chars scalars.
  EXPECT_LE(text::count_scalars(out), rule.markup ? rule.max_chars * 6 : rule.max_chars) << what;
  std::size_t pos = 0;
  while (pos < out.size()) {
    char32_t c = text::next_scalar(out, pos);
    // next_scalar has already moved pos past the character, so skipping here cannot loop.
    if (c == '\n' && rule.line_breaks) continue;
    // C0 controls, DEL and the C1 range.
    EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << what << ": U+" << std::hex << unsigned(c);
    // The Arabic letter mark, the left-to-right and right-to-left marks, the embeddings and
    // overrides, and the isolates.
    EXPECT_FALSE(c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                 (c >= 0x2066 && c <= 0x2069))
        << what << ": U+" << std::hex << unsigned(c);
    // The line and paragraph separators are refused even where line breaks are kept; only "\n"
    // marks a break.
    EXPECT_FALSE(c == 0x2028 || c == 0x2029) << what;
  }
}

}  // namespace

TEST(CleanText, HostileInputs) {
  // Built with an explicit length so the NUL and the bytes after it stay in the string; a plain
  // literal would end at the NUL.
  const std::string nul_inside("ab\0cd", 5);
  const std::string sms_like("12\n34\0\x1b", 7);
  struct Case {
    std::string name;
    std::string in;
    CleanRule rule;
    std::string out;
  } cases[] = {
      {"plain", "hello, 世界 👩‍💻", LINE, "hello, 世界 👩‍💻"},
      {"link markup on one line", R"(<a href="file:///etc/passwd">x</a>)", LINE, R"(<a href="file:///etc/passwd">x</a>)"},
      {"link markup where markup is read", R"(<a href="file:///etc/passwd">x</a>)", MARKUP,
       "&lt;a href=&quot;file:///etc/passwd&quot;&gt;x&lt;/a&gt;"},
      {"image markup", "<img src=\"x.png\"/> & 'q'", MARKUP, "&lt;img src=&quot;x.png&quot;/&gt; &amp; 'q'"},
      {"colour escapes", "a\x1b[31;1mred\x1b[0m b", LINE, "ared b"},
      {"cursor and private escapes", "x\x1b[2J\x1b[?25l\x1b" "7y\x1b(Bz", LINE, "xyz"},
      {"OSC link ended by BEL", "\x1b]8;;https://evil.example/\x07" "click\x1b]8;;\x07", LINE, "click"},
      {"OSC title ended by ST", "\x1b]0;owned\x1b\\after", LINE, "after"},
      {"OSC as C1 characters", "\xC2\x9D" "0;t\xC2\x9C" "v\xC2\x9B" "31mw", LINE, "vw"},
      {"unterminated OSC", "ok\x1b]2;the rest", LINE, "ok"},
      {"OSC cut by a new escape", "\x1b]0;t\x1b[1mz", LINE, "z"},
      {"lone ESC at the end", "end\x1b", LINE, "end"},
      {"ESC before a letter of another script", "\x1b中", LINE, "中"},
      {"bidi override", "invoice\xE2\x80\xAEtxt.exe", LINE, "invoicetxt.exe"},
      {"bidi isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9Cy\xE2\x80\xAAz\xE2\x80\xAC",
       LINE, "xyz"},
      {"CR and LF on one line", "l1\r\nl2\rl3\nl4\n\n\nl5", LINE, "l1 l2 l3 l4 l5"},
      {"CR and LF where lines are kept", "l1\r\nl2\rl3\nl4\n\nl5", LINES, "l1\nl2\nl3\nl4\n\nl5"},
      {"line and paragraph separators, NEL", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xC2\x85" "d", LINE, "a b c d"},
      {"breaks at the ends of one line", "\n\r\ntitle\n", LINE, "title"},
      {"forged log line", "Pixel\n[pair] paired FAKE DEVICE", LINE, "Pixel [pair] paired FAKE DEVICE"},
      {"NUL does not end the text", nul_inside, LINE, "abcd"},
      {"code with breaks, NUL and ESC", sms_like, LINE, "12 34"},
      {"tab, DEL, C0 and C1", "a\tb\x7f" "c\x01\x08\x0b\x0c" "d\xC2\x80\xC2\x8F" "e", LINE, "a bcde"},
      {"invalid UTF-8", "a\xFF" "b\xE4\xB8", LINE, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"exactly at the cap", repeated("x", 1000), LINE, repeated("x", 1000)},
      {"one past the cap", repeated("x", 1001), LINE, repeated("x", 999) + "…"},
      {"cap in scalar values", repeated("中", 1500), LINE, repeated("中", 999) + "…"},
      {"cap before the escape", repeated("<", 1200), MARKUP, repeated("&lt;", 999) + "…"},
      {"removed characters do not count", repeated("\x1b[0m", 5000) + "ok", LINE, "ok"},
      {"smaller cap", "abcdef", CleanRule{4}, "abc…"},
      {"no room at all", "abc", CleanRule{0}, ""},
  };
  // Each output must match its expected text exactly and also pass the general checks.
  for (const Case& c : cases) {
    std::string out = clean_text(c.in, c.rule);
    EXPECT_EQ(out, c.out) << c.name;
    expect_clean(out, c.rule, c.name);
  }
}

// Worked numbers: 3u << 20 is 3,145,728 bytes, and each unit is repeated size / unit.size() times,
// so every input is about 3 MiB.
TEST(CleanText, TextsOfMegabytesAreCappedWithoutACutCharacter) {
  // 3 MiB of each: ASCII, three-byte characters, four-byte characters, escapes
  // with text between them.
  const std::size_t size = 3u << 20;
  for (std::string unit : {"x", "中", "😀", "\x1b]0;t\x07y", "<b>\n"}) {
    std::string big = repeated(unit, size / unit.size());
    for (const CleanRule& rule : {LINE, LINES, MARKUP}) {
      std::string out = clean_text(big, rule);
      expect_clean(out, rule, unit);
      // The markup escape can lengthen the text past the cap, so the scalar count is taken from
      // the same rule with markup off.
      std::string shown = rule.markup ? clean_text(big, CleanRule{rule.max_chars, rule.line_breaks, false}) : out;
      EXPECT_EQ(text::count_scalars(shown), text::SHOWN_TEXT_LIMIT) << unit;
      // The ellipsis is the last scalar value, so the cut lands on a character boundary.
      EXPECT_TRUE(out.ends_with("…")) << unit;
    }
  }
}

TEST(CleanText, AnyBytesGiveACleanText) {
  // Random bytes drawn mostly from the troublesome ones.
  const std::string alphabet[] = {"\x1b", "[", "]", "\x07", "\\", "\r", "\n", std::string(1, '\0'), "\xC2\x9B",
                                  "\xC2\x9D", "\xC2\x9C", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xFF", "\xE4\xB8", "a",
                                  "中", "<", "&", "\t", "\xC2\x85", "\xE2\x80\xA8", "m", "0", ";"};
  // A fixed seed makes every round repeat the same inputs, so a failure can be reproduced. Each
  // input joins up to 59 pieces and is checked under four rules, one with a cap of 7.
  std::mt19937 rng(29);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    std::size_t n = rng() % 60;
    for (std::size_t i = 0; i < n; ++i) in += alphabet[rng() % std::size(alphabet)];
    for (const CleanRule& rule : {LINE, LINES, MARKUP, CleanRule{7}}) expect_clean(clean_text(in, rule), rule, in);
  }
}

// Only ASCII digits and letters are usable, from 1 to 16 of them. A 17th character, any separator,
// markup, or digits from other scripts make the code unusable.
TEST(SmsCode, DigitsAndAsciiLettersOnly) {
  struct Case {
    std::string code;
    bool usable;
  } cases[] = {
      {"123456", true},
      {"AbC123", true},
      {"G-123456", false},
      {"12 34", false},
      {std::string("12\n34\0\x1b", 7), false},
      {"１２３４", false},  // full-width digits
      {"١٢٣", false},      // Arabic-Indic digits
      {"", false},
      {repeated("9", 16), true},
      {repeated("9", 17), false},
      {"<b>1</b>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text::is_sms_code(c.code), c.usable) << c.code;
}
