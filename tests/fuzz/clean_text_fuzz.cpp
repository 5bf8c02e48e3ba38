// The cleaning rule for texts from outside on arbitrary bytes: whatever comes
// in, what comes out is valid UTF-8 without control characters (but the line
// feeds that are kept), bidi controls or line separators, within the cap;
// cleaning it again changes nothing, and the markup form is the escape of the
// plain one.
#include <cstdlib>
#include <string_view>

#include "core/util/clean_text.hpp"
#include "core/util/text.hpp"

using namespace zelto;

namespace {

void check(const std::string& out, const text::CleanRule& rule) {
  if (!text::is_valid_utf8(out)) std::abort();
  if (text::count_scalars(out) > rule.max_chars) std::abort();
  std::size_t pos = 0;
  while (pos < out.size()) {
    char32_t c = text::next_scalar(out, pos);
    if (c == '\n' && rule.line_breaks) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) std::abort();
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      std::abort();
  }
  if (text::clean_text(out, rule) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool lines : {false, true}) {
    for (std::size_t cap : {std::size_t{1}, std::size_t{16}, text::SHOWN_TEXT_LIMIT}) {
      text::CleanRule rule{cap, lines, false};
      std::string out = text::clean_text(in, rule);
      check(out, rule);
      text::CleanRule markup{cap, lines, true};
      if (text::clean_text(in, markup) != text::markup_escape(out)) std::abort();
    }
  }
  return 0;
}
