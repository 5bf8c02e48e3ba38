/*
 * Turns PNG or JPEG bytes into a JPEG preview whose longer side is at most px: the format is
 * recognised by its leading bytes, decoded within the limits, reduced to RGB, scaled with
 * area_scale when the decoded size is not already the target, and encoded at quality 80. Any other
 * format, or any failed decode, yields nothing.
 */
#include "core/image/preview.hpp"

#include <algorithm>

#include "core/image/area_scale.hpp"
#include "core/image/jpeg_codec.hpp"
#include "core/image/png_codec.hpp"

namespace zelto::image {

Image to_rgb(const Image& src) {
  if (src.channels == 3) return src;
  Image out{src.width, src.height, 3, {}};
  const std::size_t n = std::size_t{src.width} * src.height;
  out.pixels.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = src.pixels.data() + i * src.channels;
    std::uint8_t* q = out.pixels.data() + i * 3;
    // Grey and grey-with-alpha are copied into all three channels; alpha in either layout is
    // dropped, not blended.
    if (src.channels <= 2) {
      q[0] = q[1] = q[2] = p[0];
    } else {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
  return out;
}

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> picture_preview(std::span<const std::uint8_t> bytes, std::uint32_t px,
                                                         const DecodeLimits& limits) {
  std::optional<Image> decoded;
  std::uint32_t width = 0, height = 0;
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) {
    decoded = decode_png(bytes, limits);
    if (decoded) {
      width = decoded->width;
      height = decoded->height;
    }
  } else if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) {
    std::optional<JpegSize> declared = jpeg_size(bytes);
    // The declared size is held to the side limit (by the decoder); only the
    // decoded pixels, at the reduced scale, count against the pixel limit.
    if (!declared || declared->width == 0 || declared->height == 0) return std::nullopt;
    width = declared->width;
    height = declared->height;
    PreviewSize target = preview_size(width, height, px);
    // The JPEG is decoded at the smallest DCT scale that still covers the target, so a 4000x3000
    // file at px 640 decodes at 1000x750.
    decoded = decode_jpeg(bytes, limits, JpegSize{target.width, target.height});
  }
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  // Computed from the full size (the declared one for a JPEG), so that 1000x750 decode is then
  // area-scaled down to 640x480.
  PreviewSize target = preview_size(width, height, px);
  Image rgb = to_rgb(*decoded);
  if (rgb.width != target.width || rgb.height != target.height) rgb = area_scale(rgb, target.width, target.height);
  return encode_jpeg(rgb, 80);
}

}  // namespace zelto::image
