/*
 * Wraps libpng for PNG decoding and encoding in memory. decode_png checks the declared size from
 * the raw header bytes before creating libpng state, then runs the library inside run_decode, a
 * frame that holds only raw pointers so libpng's longjmp on error skips no destructor; the pixel
 * and row vectors live in decode_png, which also catches bad_alloc from their growth. encode_png
 * builds row pointers into the image and runs run_encode the same way, and a failed append is
 * recorded in MemoryOutput instead of thrown.
 */
#include "core/image/png_codec.hpp"

#include <csetjmp>
#include <cstring>
#include <new>

#include <png.h>

namespace zelto::image {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Reads a big-endian 32-bit value, the byte order of PNG headers.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Chunks that carry nothing the pixels need. They are skipped without being
// stored or decompressed, so a huge text chunk or a compressed profile costs
// neither memory nor time.
constexpr png_byte SKIPPED_CHUNKS[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
// The number of NUL-separated four-letter names above; it must match the list, which libpng reads
// in five-byte steps.
constexpr int SKIPPED_COUNT = 17;

struct MemoryInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
  // pos never exceeds size, so the subtraction cannot wrap; a short read ends the decode through
  // on_error.
  if (n > in->size - in->pos) png_error(png, "truncated");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

struct MemoryOutput {
  std::vector<std::uint8_t>* bytes;
  bool failed;
};

// An exception must not cross libpng's C frames: a failed append is noted and
// the encode is discarded at the end.
void append_to_memory(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<MemoryOutput*>(png_get_io_ptr(png));
  if (out->failed) return;
  try {
    out->bytes->insert(out->bytes->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    out->failed = true;
  }
}

void flush_nothing(png_structp) {}

// libpng reports errors by longjmp to the set-up frame; messages are not needed.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

struct DecodeJob {
  MemoryInput input;
  DecodeLimits limits;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t>* pixels = nullptr;
  std::vector<png_bytep>* rows = nullptr;
};

// libpng leaves this frame by longjmp on any error, so it holds no object with
// a destructor; the buffers live in the caller.
bool run_decode(png_structp png, png_infop info, DecodeJob* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &job->input, read_from_memory);
  // libpng refuses a width or height above max_side while reading the header; the pixel-count
  // limit is checked again below with allows.
  png_set_user_limits(png, job->limits.max_side, job->limits.max_side);
  png_set_chunk_malloc_max(png, 0);  // skipped chunks are never allocated; the rest are small
  // The first call drops every unknown chunk; the second lists chunks libpng would otherwise
  // interpret, so they are treated as unknown and dropped as well.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, SKIPPED_CHUNKS, SKIPPED_COUNT);
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  if (!job->limits.allows(job->width, job->height)) return false;
  png_set_expand(png);  // palette to RGB, tRNS to alpha, low-bit grey to 8 bits
  // 16-bit samples become 8-bit and grey becomes three channels, so with expansion every output is
  // RGB or RGBA.
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  // Lets png_read_image handle interlaced files in one call.
  png_set_interlace_handling(png);
  // Must follow the transform setup, so that channels, bit depth and row bytes below describe the
  // output.
  png_read_update_info(png, info);
  job->channels = png_get_channels(png, info);
  const std::size_t row = std::size_t{job->width} * static_cast<std::size_t>(job->channels);
  // Refuses any output other than 8-bit RGB or RGBA whose rows are exactly width x channels bytes,
  // so the buffers below match what libpng writes.
  if (png_get_bit_depth(png, info) != 8 || (job->channels != 3 && job->channels != 4) ||
      png_get_rowbytes(png, info) != row) {
    return false;
  }
  // A failed resize throws bad_alloc out of this frame; decode_png catches it.
  job->pixels->resize(row * job->height);
  job->rows->resize(job->height);
  for (std::uint32_t y = 0; y < job->height; ++y) (*job->rows)[y] = job->pixels->data() + row * y;
  png_read_image(png, job->rows->data());
  // Reads through to the end, so damage after the image data also fails the decode.
  png_read_end(png, nullptr);
  return true;
}

struct EncodeJob {
  const Image* image;
  MemoryOutput out;
  std::vector<png_bytep>* rows;
};

bool run_encode(png_structp png, png_infop info, EncodeJob* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  const Image& im = *job->image;
  // Indexed by channel count; index 0 is never used, because encode_png accepts only 1 to 4
  // channels.
  static constexpr int COLOR_TYPES[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, &job->out, append_to_memory, flush_nothing);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, im.width, im.height, 8, COLOR_TYPES[im.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, job->rows->data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<PngSize> png_size(std::span<const std::uint8_t> png) {
  // At least the 8-byte signature plus the IHDR length, type, width and height, 24 bytes; the
  // first chunk must be IHDR with length 13.
  if (png.size() < 24 || std::memcmp(png.data(), SIGNATURE, 8) != 0) return std::nullopt;
  if (be32(png.data() + 8) != 13 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return PngSize{be32(png.data() + 16), be32(png.data() + 20)};
}

std::optional<Image> decode_png(std::span<const std::uint8_t> png, const DecodeLimits& limits) {
  // The declared size is checked before libpng allocates anything.
  std::optional<PngSize> size = png_size(png);
  if (!size || !limits.allows(size->width, size->height)) return std::nullopt;

  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!reader) return std::nullopt;
  png_infop info = png_create_info_struct(reader);
  if (!info) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return std::nullopt;
  }
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  DecodeJob job{MemoryInput{png.data(), png.size(), 0}, limits, 0, 0, 0, &pixels, &rows};
  bool ok = false;
  try {
    ok = run_decode(reader, info, &job);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // Reached on success, failure and longjmp alike, so the libpng state is always freed.
  png_destroy_read_struct(&reader, &info, nullptr);
  if (!ok) return std::nullopt;
  return Image{job.width, job.height, static_cast<std::uint8_t>(job.channels), std::move(pixels)};
}

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != image.row_bytes() * image.height) {
    return std::nullopt;
  }
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!writer) return std::nullopt;
  png_infop info = png_create_info_struct(writer);
  if (!info) {
    png_destroy_write_struct(&writer, nullptr);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libpng's row type is not const; the rows point straight into the image's pixels.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + image.row_bytes() * y);
  }
  EncodeJob job{&image, MemoryOutput{&out, false}, &rows};
  const bool ok = run_encode(writer, info, &job);
  png_destroy_write_struct(&writer, &info);
  // A failed append leaves a partial buffer, so it is discarded even though libpng finished.
  if (!ok || job.out.failed) return std::nullopt;
  return out;
}

}  // namespace zelto::image
