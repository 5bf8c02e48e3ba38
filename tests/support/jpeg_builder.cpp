/*
 * Builds an in-memory JPEG with libjpeg's compressor from a JpegSpec. Errors become exceptions,
 * the encoder writes into a buffer that libjpeg allocates, and rows are filled one scanline at a
 * time, either from the spec's pixel function or from a built-in gradient.
 */
#include "tests/support/jpeg_builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace zelto::test {
namespace {

void throw_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  throw std::runtime_error(std::string("libjpeg: ") + text);
}

}  // namespace

std::vector<std::uint8_t> make_jpeg(const JpegSpec& spec) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  // libjpeg's default error handler ends the process, so this handler throws instead and the test
  // fails.
  err.error_exit = throw_error;  // fixtures only: libjpeg is built with unwind tables on Debian
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  cinfo.input_components = spec.components;
  // Any component count other than 1 or 4 is declared as RGB.
  cinfo.in_color_space = spec.components == 1 ? JCS_GRAYSCALE : spec.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{spec.width} * spec.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    std::uint32_t y = cinfo.next_scanline;
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      for (int c = 0; c < spec.components; ++c) {
        // Worked example of the default gradient, with width 8, x 4, c 1 and y 2: 4*255/8 = 127,
        // plus 60, plus 2 gives 189.
        row[x * spec.components + c] =
            spec.pixel ? spec.pixel(x, y, c) : static_cast<std::uint8_t>((x * 255 / spec.width + c * 60 + y) & 0xff);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The encoder's malloc'd buffer is copied into the vector, then released with free.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace zelto::test
