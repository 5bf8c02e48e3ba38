// The JPEG decoder on arbitrary bytes, at full size and at a reduced DCT
// scale. Whatever decodes must hold exactly width x height x channels
// samples within the limits, and must encode again.
#include <cstdlib>

#include "core/image/jpeg_codec.hpp"

using namespace zelto::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  DecodeLimits limits;
  limits.max_pixels = 1'000'000;  // keeps each run quick; the checks are the same
  for (std::optional<JpegSize> target : {std::optional<JpegSize>(), std::optional<JpegSize>(JpegSize{16, 16})}) {
    std::optional<Image> img = decode_jpeg(bytes, limits, target);
    if (!img) continue;
    if (img->channels != 1 && img->channels != 3) std::abort();
    if (!limits.allows(img->width, img->height)) std::abort();
    if (img->pixels.size() != img->row_bytes() * img->height) std::abort();
    if (img->channels == 3 && !encode_jpeg(*img)) std::abort();
  }
  return 0;
}
