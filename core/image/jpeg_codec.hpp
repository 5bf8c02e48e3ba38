#pragma once
// JPEG decoding and encoding through libjpeg-turbo.
//
// Decoding gives 8-bit grey for a grey file and RGB for a colour one (YCbCr
// or RGB); other colour spaces (CMYK, YCCK) count as undecodable. A file is
// refused before anything is allocated for its pixels when its declared size
// or its decoded size is beyond the limits; a truncated file, a damaged one,
// or one that needs more working memory or scans than a picture of the
// limits would, counts as undecodable too.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace zelto::image {

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size the header declares; none when the header cannot be read.
std::optional<JpegSize> jpeg_size(std::span<const std::uint8_t> jpeg);

// Decodes at the smallest scale of the DCT (1/8 to 8/8) whose output is at
// least `at_least` in both directions, else at full size. Without
// `at_least`, at full size.
std::optional<Image> decode_jpeg(std::span<const std::uint8_t> jpeg, const DecodeLimits& limits = {},
                                 std::optional<JpegSize> at_least = std::nullopt);

// A baseline JPEG of an RGB image: the standard quantisation tables scaled
// for `quality` (80 gives 40 %), a JFIF 1.02 header without density unit
// and with density 1 x 1, the colours as YCbCr with every component sampled
// 1 x 1. Nothing for an image that is not RGB or whose buffer does not match
// its size.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb, int quality = 80);

}  // namespace zelto::image
