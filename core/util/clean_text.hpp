#pragma once
// The one rule for texts from outside (a phone, a peer, a server) at the
// places where a person reads them: desktop notifications, the log and
// standard error, error texts shown on the pages.
//
// What a text may carry there: printable characters. Control characters
// (C0, DEL, C1) are removed, and with ESC or a C1 introducer the whole
// terminal sequence it starts (CSI, OSC and the other string sequences), so
// no escape can recolour a terminal, retitle it or plant a link; bidi
// controls (U+061C, U+200E/U+200F, U+202A-U+202E, U+2066-U+2069) are
// removed, so no text can run backwards over what follows it. A line break
// (CR, LF, CR LF, NEL, U+2028, U+2029) becomes "\n" where the sink shows
// lines, else a space; a tab becomes a space. Invalid UTF-8 becomes U+FFFD,
// a NUL is removed like any control character and no longer ends the text.
// Past the cap (Unicode scalar values, never a cut inside a character) the
// text ends in "…". Where the sink reads markup, & < > and " are escaped last.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::text {

// The cap of a shown text, in Unicode scalar values.
inline constexpr std::size_t SHOWN_TEXT_LIMIT = 1000;

struct CleanRule {
  // At most this many scalar values, "…" included when the text was longer.
  std::size_t max_chars = SHOWN_TEXT_LIMIT;
  // Line breaks kept as "\n"; else each run of them becomes one space.
  bool line_breaks = false;
  // The sink reads markup (freedesktop notification bodies): escape it.
  bool markup = false;
};

std::string clean_text(std::string_view raw, const CleanRule& rule = {});

// & < > and " as entities; the apostrophe stays.
std::string markup_escape(std::string_view text);

// Whether a verification code may go onto the clipboard: 1 to 16 ASCII
// digits and letters, nothing else.
bool is_sms_code(std::string_view code);

}  // namespace zelto::text
