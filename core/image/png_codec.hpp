#pragma once
// PNG decoding and encoding through libpng.
//
// Decoding gives 8-bit RGB, or RGBA when the file has alpha (an alpha channel
// or a tRNS chunk): palettes and grey are expanded, 16-bit samples are scaled
// to 8 bits. No gamma or colour-profile conversion takes place. Ancillary
// chunks (text, profiles, EXIF) are skipped unread, so padding cannot cost
// memory. An image beyond the limits counts as undecodable.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace zelto::image {

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size declared in the header, checked only for PNG structure.
std::optional<PngSize> png_size(std::span<const std::uint8_t> png);

// The decoded image, or nothing for a damaged, truncated or oversized file.
std::optional<Image> decode_png(std::span<const std::uint8_t> png, const DecodeLimits& limits = {});

// A PNG of the image (fast compression, adaptive row filters); nothing when
// the image is malformed (no pixels, wrong buffer size) or libpng fails.
std::optional<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace zelto::image
