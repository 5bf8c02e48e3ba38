#pragma once
// Scaling down by area averaging, for previews of PC pictures.
#include <cstdint>

#include "core/image/image.hpp"

namespace zelto::image {

struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreviewSize&) const = default;
};

// The size of a preview with edge `px`: a picture that fits stays as it is;
// else f = px / max(width, height) in single precision, and each side is
// side x f cut to an integer, at least 1.
PreviewSize preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t px);

// The image at width x height (each at least 1, at most the source's side):
// every target pixel is the mean of the source area it covers, the source
// pixels at its edges weighted by the fraction covered.
Image area_scale(const Image& src, std::uint32_t width, std::uint32_t height);

}  // namespace zelto::image
