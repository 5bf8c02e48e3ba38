/*
 * Assembles PNG files byte by byte, using zlib for compression and checksums. build_png and
 * declared_only_png write the eight-byte signature and then frame each chunk through png_chunk.
 * build_png puts filter byte 0 before every scanline and deflates all rows into one IDAT.
 * pattern_png feeds pseudo-random 8-bit rows to build_png, pad_png splices a tEXt chunk into a
 * finished file, and png_dimensions reads the IHDR size back.
 */
#include "tests/support/png_builder.hpp"

#include <stdexcept>

#include <zlib.h>

namespace zelto::test {

namespace {

// Appends v most significant byte first, the byte order of every PNG length and IHDR field.
void put32(PngBytes& out, std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

// Compresses the whole buffer as one zlib stream at level 6; the buffer is sized to
// compressBound's worst case, then shrunk to what compress2 wrote.
PngBytes deflate_all(const PngBytes& raw) {
  uLongf size = compressBound(raw.size());
  PngBytes out(size);
  if (compress2(out.data(), &size, raw.data(), raw.size(), 6) != Z_OK) throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

const std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

PngBytes png_chunk(const PngChunk& chunk) {
  PngBytes out;
  // Length, type and CRC take four bytes each. The length counts only the data, while the CRC
  // covers type and data; type must hold at least four characters, as four are read from it.
  out.reserve(12 + chunk.data.size());
  put32(out, static_cast<std::uint32_t>(chunk.data.size()));
  out.insert(out.end(), chunk.type.begin(), chunk.type.end());
  out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
  // crc32 with a null buffer returns the initial value: skip it for empty chunks.
  if (!chunk.data.empty()) crc = crc32(crc, chunk.data.data(), static_cast<uInt>(chunk.data.size()));
  put32(out, static_cast<std::uint32_t>(crc));
  return out;
}

PngBytes build_png(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, PngColor color,
                   const PngBytes& rows, const std::vector<PngChunk>& extra) {
  static const int SAMPLES[] = {1, 0, 3, 1, 2, 0, 4};
  // SAMPLES maps colour type to samples per pixel, with 0 at the unused indices 1 and 5. Row bytes
  // round bits up, so 3 RGB pixels at depth 8 make 9 bytes and 5 grey pixels at depth 1 make 1.
  const std::size_t row_bytes = (std::size_t{width} * SAMPLES[color] * bit_depth + 7) / 8;
  if (rows.size() != row_bytes * height) throw std::runtime_error("build_png: rows do not match the size");
  PngBytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type None
    raw.insert(raw.end(), rows.begin() + row_bytes * y, rows.begin() + row_bytes * (y + 1));
  }
  PngBytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {bit_depth, color, 0, 0, 0});
  PngBytes out(SIGNATURE, SIGNATURE + 8);
  auto append = [&out](const PngChunk& c) {
    PngBytes b = png_chunk(c);
    out.insert(out.end(), b.begin(), b.end());
  };
  append({"IHDR", ihdr});
  for (const PngChunk& c : extra) append(c);
  append({"IDAT", deflate_all(raw)});
  append({"IEND", {}});
  return out;
}

PngBytes pattern_png(std::uint32_t width, std::uint32_t height, bool alpha, std::uint32_t seed) {
  const int ch = alpha ? 4 : 3;
  PngBytes rows(std::size_t{width} * height * ch);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : rows) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return build_png(width, height, 8, alpha ? RGBA : RGB, rows);
}

PngBytes pad_png(const PngBytes& png, std::size_t total) {
  // Assumes the file ends in a zero-length IEND chunk, which takes exactly 12 bytes.
  const std::size_t iend = png.size() - 12;
  const std::size_t overhead = 12 + 5;  // chunk frame, keyword "pad" and its NUL
  if (total < png.size() + overhead) throw std::runtime_error("pad_png: target too small");
  PngBytes text = {'p', 'a', 'd', 0};
  // The new chunk adds 12 bytes of frame to the text, so a 100-byte file padded to 130 gets 18
  // text bytes: pad, its NUL and 14 x.
  text.resize(total - png.size() - 12, 'x');
  PngBytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(iend));
  PngBytes chunk = png_chunk({"tEXt", text});
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(iend), png.end());
  return out;
}

PngBytes declared_only_png(std::uint32_t width, std::uint32_t height) {
  PngBytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, RGB, 0, 0, 0});
  PngBytes out(SIGNATURE, SIGNATURE + 8);
  // IDAT holds 64 zero bytes whatever size is declared, so the header can promise far more pixels
  // than the data decompresses to.
  for (const PngChunk& c : {PngChunk{"IHDR", ihdr}, PngChunk{"IDAT", deflate_all(PngBytes(64, 0))},
                            PngChunk{"IEND", {}}}) {
    PngBytes b = png_chunk(c);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> png_dimensions(const PngBytes& png) {
  if (png.size() < 24) throw std::runtime_error("not a PNG");
  auto at = [&png](std::size_t i) {
    return std::uint32_t{png[i]} << 24 | std::uint32_t{png[i + 1]} << 16 | std::uint32_t{png[i + 2]} << 8 | png[i + 3];
  };
  // The 8-byte signature is followed by IHDR's length and type, so the width sits at offset 16 and
  // the height at 20.
  return {at(16), at(20)};
}

}  // namespace zelto::test
