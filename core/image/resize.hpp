#pragma once
// Resampling: the clipboard history's thumbnails and the fitting of large
// images received from other devices.
//
// The resampler is separable (rows, then columns) and works on the stored
// 8-bit samples: there is no gamma step. On an axis that shrinks, the filter's
// support widens with the reduction, so every source pixel contributes and
// none is skipped; on an axis that grows, neighbours are mixed linearly.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace zelto::image {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Box: a shrunk pixel is the plain mean of the source block it covers.
// Triangle: a tent whose radius is one pixel, widened by the reduction.
enum class Filter { Box, Triangle };

// The image at width x height (both at least 1). `shrink` is the filter of an
// axis that gets smaller; an axis that grows always mixes linearly.
Image resample(const Image& src, Size size, Filter shrink);

// The size that fits in max_side x max_side keeping the aspect ratio:
// round(side x min(max_side / width, max_side / height)), at least 1. Small
// images are enlarged to fit too.
Size thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);
// Box-averaged thumbnail of thumbnail_size.
Image thumbnail(const Image& src, std::uint32_t max_side);

// With scale = sqrt(pixel_budget / (width x height)): floor(width x scale) x
// floor(height x scale), each clamped to the 32-bit range and at least 1.
Size fit_size(std::uint32_t width, std::uint32_t height, std::uint64_t pixel_budget);
// The image scaled into the budget with the triangle filter; nothing when it
// holds at most pixel_budget pixels already.
std::optional<Image> fit_image(const Image& src, std::uint64_t pixel_budget);

// fit_image on PNG bytes: the fitted image as PNG, or nothing when the image
// already fits or cannot be decoded (within the decode limits) or encoded.
std::optional<std::vector<std::uint8_t>> fit_png(std::span<const std::uint8_t> png, std::uint64_t pixel_budget);

}  // namespace zelto::image
