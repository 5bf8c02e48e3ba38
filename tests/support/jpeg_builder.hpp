#pragma once
// JPEG fixtures made in the test with libjpeg directly: grey or colour,
// baseline or progressive, any sampling, any colour space libjpeg writes.
#include <cstdint>
#include <functional>
#include <vector>

namespace zelto::test {

struct JpegSpec {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  int components = 3;  // 1 grey, 3 RGB in (YCbCr in the file), 4 CMYK
  bool progressive = false;
  int quality = 90;
  // The sample of channel c at (x, y); a gradient when empty.
  std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, int c)> pixel;
};

std::vector<std::uint8_t> make_jpeg(const JpegSpec& spec);

}  // namespace zelto::test
