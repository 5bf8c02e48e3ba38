#pragma once
// The text form of a global shortcut: "Mod+...+Key", "+"-separated, with the
// modifiers Alt, Control, Shift and Super and one key named by its
// KeyboardEvent.code value (KeyA, Digit1, F1..F24, Space, Enter, ArrowUp, ...).
// Names are matched without regard to case; the canonical text keeps the order
// of the tokens and spells every name as the standard does.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelto::platform {

enum Modifier : unsigned {
  MOD_ALT = 1u << 0,
  MOD_CONTROL = 1u << 1,
  MOD_SHIFT = 1u << 2,
  MOD_SUPER = 1u << 3,
};

struct Accelerator {
  unsigned modifiers = 0;  // Modifier bits
  std::string key;         // canonical KeyboardEvent.code name
  std::string text;        // canonical text, tokens in the given order

  // Two accelerators are the same shortcut when modifiers and key agree,
  // whatever the order of their tokens.
  bool same_shortcut(const Accelerator& other) const { return modifiers == other.modifiers && key == other.key; }
};

// None unless every token is a modifier or a known key name and there is
// exactly one key. Empty tokens ("Alt++KeyC") are refused.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The canonical spelling of a KeyboardEvent.code name this grammar knows, or
// none. Letters, digits, F1..F24 and Numpad0..Numpad9 follow their patterns;
// the others are listed by named_keys().
std::optional<std::string> canonical_key(std::string_view name);
std::span<const std::string_view> named_keys();

}  // namespace zelto::platform
