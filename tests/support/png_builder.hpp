#pragma once
// PNG files built chunk by chunk, independent of the program's encoder, so
// tests can make any bit depth and colour type, padding chunks of an exact
// size, damaged files and files that declare more pixels than they carry.
#include <cstdint>
#include <string>
#include <vector>

namespace zelto::test {

using PngBytes = std::vector<std::uint8_t>;

// PNG colour types.
enum PngColor : std::uint8_t { GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6 };

struct PngChunk {
  std::string type;  // four letters
  PngBytes data;
};

// One chunk with its length and CRC.
PngBytes png_chunk(const PngChunk& chunk);

// A PNG of `width` x `height` whose unfiltered scanlines are `rows` (packed
// samples, big-endian 16-bit ones, no filter bytes); `extra` chunks go
// between IHDR and IDAT (PLTE, tRNS, tEXt ...).
PngBytes build_png(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, PngColor color,
                   const PngBytes& rows, const std::vector<PngChunk>& extra = {});

// An 8-bit RGB or RGBA image with varied pixels (a deterministic pattern).
PngBytes pattern_png(std::uint32_t width, std::uint32_t height, bool alpha = false, std::uint32_t seed = 1);

// The same PNG with a tEXt chunk inserted before IEND so that the file is
// exactly `total` bytes long (at least the file plus an empty chunk).
PngBytes pad_png(const PngBytes& png, std::size_t total);

// A file whose header declares width x height but whose data is a few bytes:
// it must be refused before any pixel buffer is allocated.
PngBytes declared_only_png(std::uint32_t width, std::uint32_t height);

// Reads the width and height from the IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_dimensions(const PngBytes& png);

}  // namespace zelto::test
