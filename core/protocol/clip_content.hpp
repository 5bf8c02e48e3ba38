#pragma once
// One clipboard value: text (UTF-8) or an image (the bytes of a PNG file).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelto {

struct ClipContent {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<std::uint8_t> png;

  static ClipContent from_text(std::string t) { return ClipContent{Kind::Text, std::move(t), {}}; }
  static ClipContent from_png(std::vector<std::uint8_t> p) { return ClipContent{Kind::Image, {}, std::move(p)}; }
  bool is_image() const { return kind == Kind::Image; }
  std::span<const std::uint8_t> bytes() const {
    if (is_image()) return png;
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  std::size_t size() const { return is_image() ? png.size() : text.size(); }
  bool operator==(const ClipContent&) const = default;
};

}  // namespace zelto
