// PNG decoding on arbitrary bytes, with small limits so the fuzzer explores
// the decoder rather than big allocations. Whatever decodes must encode and
// decode back to the same pixels.
#include <cstdlib>
#include <span>

#include "core/image/png_codec.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const image::DecodeLimits limits{1 << 16, 1024};
  std::optional<image::Image> im = image::decode_png(std::span<const std::uint8_t>(data, size), limits);
  if (!im) return 0;
  if (im->pixels.size() != im->row_bytes() * im->height) std::abort();
  std::optional<std::vector<std::uint8_t>> png = image::encode_png(*im);
  if (!png) std::abort();
  std::optional<image::Image> back = image::decode_png(*png, limits);
  if (!back || !(*back == *im)) std::abort();
  return 0;
}
