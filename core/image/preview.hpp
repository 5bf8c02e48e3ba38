#pragma once
// Previews of the PC's pictures for a browsing device: PNG and JPEG, told
// apart by their contents, made into a JPEG no larger than px x px.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace zelto::image {

// The preview's JPEG: the picture without alpha, scaled down by area
// averaging to preview_size (never enlarged), encoded at quality 80. None
// for anything that is not a PNG or JPEG within the limits.
std::optional<std::vector<std::uint8_t>> picture_preview(std::span<const std::uint8_t> bytes, std::uint32_t px,
                                                         const DecodeLimits& limits = {});

// RGB of an image of 1 to 4 channels: grey repeated, alpha dropped.
Image to_rgb(const Image& src);

}  // namespace zelto::image
