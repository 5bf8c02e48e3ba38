#pragma once
// Fields of the JSON object of a plain frame. A key that is missing or holds
// another type reads as none, so each caller applies its own default.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/reader.hpp"

namespace zelto {

inline std::optional<std::string> field_text(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only unsigned integers count: the strict reader keeps negative numbers and
// fractions apart, and neither is a port or a time stamp.
inline std::optional<std::uint64_t> field_unsigned(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace zelto
