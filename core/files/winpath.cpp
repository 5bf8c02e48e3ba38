/*
 * Operations on the drive-plus-components path model and the text helpers around it: splitting and
 * drive-prefix parsing, which validate_path uses to build a WinPath, the " (k)" renaming of names,
 * and lower-casing for case-blind name comparison. The WinPath methods return new values and never
 * change the path they are called on.
 */
#include "core/files/winpath.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/util/text.hpp"

namespace zelto::files {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string WinPath::wire() const {
  // A root yields "D:\"; otherwise each component gets one leading backslash, so drive 'D' with
  // {"a","b"} gives "D:\a\b" with no trailing separator.
  std::string out{drive, ':'};
  if (parts.empty()) return out + '\\';
  for (const auto& p : parts) {
    out += '\\';
    out += p;
  }
  return out;
}

std::optional<std::string> WinPath::name() const {
  if (parts.empty()) return std::nullopt;
  return parts.back();
}

std::optional<WinPath> WinPath::parent() const {
  if (parts.empty()) return std::nullopt;
  WinPath p = *this;
  p.parts.pop_back();
  return p;
}

WinPath WinPath::join(std::string_view name) const {
  WinPath p = *this;
  p.parts.emplace_back(name);
  return p;
}

// Compares bytes, so case matters here: C:\a contains C:\a\b but neither C:\ab nor C:\A\b.
bool WinPath::contains(const WinPath& other) const {
  if (drive != other.drive || parts.size() > other.parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != other.parts[i]) return false;
  }
  return true;
}

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The extra pass at i == size closes the last run; empty runs from doubled, leading or trailing
  // separators are skipped, so "\a//b\" gives {"a","b"}.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::size_t drive_prefix_length(std::string_view text) {
  if (text.size() < 3) return 0;
  char c = text[0];
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && text[1] == ':' && is_separator(text[2]) ? 3 : 0;
}

std::string numbered_name(std::string_view name, unsigned long long k) {
  std::size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  // A dot at index 0 is not an extension, and only the last dot splits: ("a.tar.gz", 2) gives
  // "a.tar (2).gz".
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out(stem);
  out += " (" + std::to_string(k) + ")";
  out += ext;
  return out;
}

namespace {

locale_t utf8_locale() {
  // Created once and shared; if no C.UTF-8 locale exists it is null, and unicode_lower then lowers
  // only ASCII letters.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  if (!text::is_valid_utf8(utf8)) return unicode_lower(text::utf8_lossy(utf8));
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = text::next_scalar(utf8, pos);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    text::append_utf8(out, c);
  }
  return out;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return unicode_lower(a) == unicode_lower(b);
}

}  // namespace zelto::files
