/*
 * Parses the text form of a global shortcut into modifier bits, one canonical key name and a
 * canonical text. parse_accelerator splits on '+' and tries each token first as a modifier, then
 * through canonical_key. canonical_key matches the letter, digit, numpad and F-key patterns before
 * searching NAMED_KEYS without regard to case. The matched canonical spellings are joined back in
 * the order given.
 */
#include "platform/accelerator.hpp"

#include <array>

#include "core/util/text.hpp"

namespace zelto::platform {

namespace {

// Key names outside the patterns; each entry is the exact spelling canonical_key returns and
// named_keys lists.
constexpr std::array<std::string_view, 62> NAMED_KEYS = {
    "Space",          "Enter",         "Tab",          "Escape",         "Backspace",     "Delete",
    "Insert",         "Home",          "End",          "PageUp",         "PageDown",      "ArrowUp",
    "ArrowDown",      "ArrowLeft",     "ArrowRight",   "Minus",          "Equal",         "BracketLeft",
    "BracketRight",   "Backslash",     "Semicolon",    "Quote",          "Backquote",     "Comma",
    "Period",         "Slash",         "IntlBackslash", "CapsLock",      "NumLock",       "ScrollLock",
    "PrintScreen",    "Pause",         "ContextMenu",  "NumpadAdd",      "NumpadSubtract", "NumpadMultiply",
    "NumpadDivide",   "NumpadDecimal", "NumpadEnter",  "NumpadEqual",    "AudioVolumeUp", "AudioVolumeDown",
    "AudioVolumeMute", "MediaPlayPause", "MediaStop",  "MediaTrackNext", "MediaTrackPrevious", "MediaSelect",
    "LaunchMail",     "LaunchApp1",    "LaunchApp2",   "BrowserBack",    "BrowserForward", "BrowserRefresh",
    "BrowserStop",    "BrowserSearch", "BrowserFavorites", "BrowserHome", "Help",         "Power",
    "Sleep",          "WakeUp",
};

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "f12" -> 12 when the rest after `prefix` is a number without a leading zero.
std::optional<int> numbered(std::string_view lower, std::string_view prefix) {
  if (lower.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view n = lower.substr(prefix.size());
  // At most two digits and no leading zero: "f7" and "f24" pass, "f07" and "f124" do not. The
  // caller checks 1..24, so "f0" and "f25" fail there.
  if (!is_ascii_digits(n) || n.size() > 2 || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  return std::stoi(std::string(n));
}

std::optional<unsigned> modifier_bit(std::string_view lower) {
  if (lower == "alt") return MOD_ALT;
  if (lower == "control") return MOD_CONTROL;
  if (lower == "shift") return MOD_SHIFT;
  if (lower == "super") return MOD_SUPER;
  return std::nullopt;
}

// Only ever given a bit that modifier_bit returned, so the default branch stands for MOD_SUPER.
std::string_view modifier_name(unsigned bit) {
  switch (bit) {
    case MOD_ALT: return "Alt";
    case MOD_CONTROL: return "Control";
    case MOD_SHIFT: return "Shift";
    default: return "Super";
  }
}

}  // namespace

std::span<const std::string_view> named_keys() { return NAMED_KEYS; }

std::optional<std::string> canonical_key(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  // Patterns are checked on the lowered name and rebuilt in canonical case, so "keyq" becomes
  // "KeyQ" and "NUMPAD7" becomes "Numpad7".
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z')
    return std::string("Key") + static_cast<char>(lower[3] - 'a' + 'A');
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9')
    return std::string("Digit") + lower[5];
  if (lower.size() == 7 && lower.starts_with("numpad") && lower[6] >= '0' && lower[6] <= '9')
    return std::string("Numpad") + lower[6];
  if (auto n = numbered(lower, "f"); n && *n >= 1 && *n <= 24) return "F" + std::to_string(*n);
  // A linear search comparing lowered spellings; "pageup" returns "PageUp".
  for (std::string_view known : NAMED_KEYS)
    if (text::ascii_lower(known) == lower) return std::string(known);
  return std::nullopt;
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // When no '+' is left, the token runs to the end. An empty token, from a leading, trailing or
    // doubled '+' or from empty text, refuses the whole text.
    if (token.empty()) return std::nullopt;
    const std::string lower = text::ascii_lower(token);
    if (!acc.text.empty()) acc.text += '+';
    if (auto bit = modifier_bit(lower)) {
      // Repeated modifiers set the same bit but are each written to the text. For example,
      // "Alt+alt+KeyA" gives MOD_ALT and the text "Alt+Alt+KeyA".
      acc.modifiers |= *bit;
      acc.text += modifier_name(*bit);
    } else if (auto key = canonical_key(token); key && !have_key) {
      have_key = true;
      acc.key = *key;
      acc.text += *key;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A text of modifiers alone, such as "Control+Shift", has no key and is refused.
  if (!have_key) return std::nullopt;
  return acc;
}

}  // namespace zelto::platform
