#pragma once
// A decoded raster image and the limits every decode of the program obeys.
// Images reach us from peers and other programs; a small file can declare a
// huge raster, so nothing is allocated for an image beyond these limits.
#include <cstdint>
#include <vector>

namespace zelto::image {

// At most 64 megapixels, and at most 32,768 pixels a side.
inline constexpr std::uint64_t MAX_DECODE_PIXELS = 64'000'000;
inline constexpr std::uint32_t MAX_DECODE_SIDE = 32'768;

struct DecodeLimits {
  std::uint64_t max_pixels = MAX_DECODE_PIXELS;
  std::uint32_t max_side = MAX_DECODE_SIDE;

  bool allows(std::uint64_t width, std::uint64_t height) const {
    return width > 0 && height > 0 && width <= max_side && height <= max_side && width * height <= max_pixels;
  }
};

// 8 bits per sample, rows top to bottom without padding, samples interleaved.
// channels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::vector<std::uint8_t> pixels;

  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t row_bytes() const { return std::size_t{width} * channels; }
  bool operator==(const Image&) const = default;
};

}  // namespace zelto::image
