/*
 * Wraps libjpeg's callback-based C API: each entry point builds its libjpeg state and an
 * ErrorManager on the stack, sets a setjmp point before calling into the library, and turns any
 * libjpeg error into an empty result by jumping back there and destroying the state. Decoding
 * reads straight from the span, bounds working memory and scan count, and picks a reduced DCT
 * scale when a minimum size is given; encoding writes into a buffer libjpeg allocates with malloc,
 * owned by MemoryDest.
 */
#include "core/image/jpeg_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace zelto::image {
namespace {

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the call that set `jump`. Every C++ object of that call is made
// before the jump point, so the jump skips no destructor.
struct ErrorManager {
  // First member, so the jpeg_error_mgr pointer libjpeg holds can be cast back to the whole
  // ErrorManager in the callbacks.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  // Set by on_message; read only after the decode has finished, because libjpeg carries on past
  // the warning.
  bool truncated = false;
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // A file that ends early is padded by libjpeg with grey and only warned
  // about; a preview of half a picture is no preview.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->truncated = true;
  }
}

// Replaces libjpeg's default printing of messages.
void no_output(j_common_ptr) {}

void init_errors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.pub.output_message = no_output;
}

// Working memory of one decode: the full-size coefficient buffer of a
// progressive file of the largest allowed picture, and a little more.
constexpr long MAX_WORKING_MEMORY = 512L * 1024 * 1024;
// A progressive file may split its data into very many scans; each costs a
// pass over the whole coefficient buffer.
constexpr int MAX_SCANS = 500;

void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // The callback type is shared by both directions, so only decompressors are checked; going over
  // the scan limit raises an error through error_exit, which jumps back to decode_jpeg's setjmp
  // point.
  if (cinfo->is_decompressor && d->input_scan_number > MAX_SCANS) {
    cinfo->err->msg_code = JERR_NOT_COMPILED;
    cinfo->err->error_exit(cinfo);
  }
}

}  // namespace

std::optional<JpegSize> jpeg_size(std::span<const std::uint8_t> jpeg) {
  // Fewer than 4 bytes is refused outright; the upper bound keeps the length representable as the
  // unsigned long that jpeg_mem_src takes.
  if (jpeg.size() < 4 || jpeg.size() > static_cast<std::size_t>(ULONG_MAX)) return std::nullopt;
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  init_errors(err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  std::optional<JpegSize> size;
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) size = JpegSize{cinfo.image_width, cinfo.image_height};
  jpeg_destroy_decompress(&cinfo);
  return size;
}

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> jpeg, const DecodeLimits& limits,
                                 std::optional<JpegSize> at_least) {
  if (jpeg.size() < 4 || jpeg.size() > static_cast<std::size_t>(ULONG_MAX)) return std::nullopt;
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress{};
  // Held through a pointer made before setjmp and never reassigned after it, so its value stays
  // valid after a longjmp and the image is freed on every return.
  auto work = std::make_unique<Image>();
  init_errors(err);
  progress.progress_monitor = on_progress;
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = MAX_WORKING_MEMORY;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // Only the side limit applies to the declared size; the pixel limit is checked against the
  // scaled output further down.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width > limits.max_side ||
      cinfo.image_height > limits.max_side) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_RGB;
      break;
    default:
      jpeg_destroy_decompress(&cinfo);
      return std::nullopt;
  }
  cinfo.scale_denom = 8;
  cinfo.scale_num = 8;
  if (at_least) {
    // Tries num/8 from 1/8 upwards and stops at the first output large enough; if none is, the
    // loop ends at 8/8. For 4000x3000 and at least 640x480, 1/8 gives 500x375, too small, and 2/8
    // gives 1000x750.
    for (unsigned num = 1; num <= 8; ++num) {
      cinfo.scale_num = num;
      jpeg_calc_output_dimensions(&cinfo);
      if (cinfo.output_width >= at_least->width && cinfo.output_height >= at_least->height) break;
    }
  }
  // Recomputes for the final scale, which matters when no at_least was given.
  jpeg_calc_output_dimensions(&cinfo);
  if (!limits.allows(cinfo.output_width, cinfo.output_height)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_start_decompress(&cinfo);
  Image& out = *work;
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  // 1 for grey, 3 for RGB, following the out_color_space chosen above.
  out.channels = static_cast<std::uint8_t>(cinfo.output_components);
  out.pixels.resize(out.row_bytes() * out.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + out.row_bytes() * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // A truncated file still decodes fully and is only refused here.
  if (err.truncated) return std::nullopt;
  return std::move(*work);
}

namespace {

struct MemoryDest {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~MemoryDest() { std::free(buffer); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb, int quality) {
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0 ||
      rgb.pixels.size() != rgb.row_bytes() * rgb.height) {
    return std::nullopt;
  }
  jpeg_compress_struct cinfo;
  ErrorManager err;
  // Made before setjmp so that ~MemoryDest frees the buffer libjpeg allocates, on success and on
  // failure.
  auto dest = std::make_unique<MemoryDest>();
  init_errors(err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &dest->buffer, &dest->size);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  // Sampling factors of 1 for every component keep chroma at full resolution.
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.pixels.data() + rgb.row_bytes() * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Copied out; the malloc'd buffer is released when dest goes out of scope.
  return std::vector<std::uint8_t>(dest->buffer, dest->buffer + dest->size);
}

}  // namespace zelto::image
