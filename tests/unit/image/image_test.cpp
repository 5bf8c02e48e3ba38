// PNG decoding and encoding, the decode limits, and the resampler behind
// thumbnails and fitted images.
#include <gtest/gtest.h>

#include <cmath>

#include "core/image/png_codec.hpp"
#include "core/image/resize.hpp"
#include "tests/support/png_builder.hpp"

using namespace zelto;
using namespace zelto::image;
using namespace zelto::test;

namespace {

// Builds an Image from loose fields, so the encoder can be handed a buffer that does not match the
// stated size.
Image make_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::vector<std::uint8_t> pixels) {
  return Image{w, h, channels, std::move(pixels)};
}

}  // namespace

// Every colour type decodes to three or four 8-bit channels: grey is copied into R, G and B,
// palette indices are looked up, and tRNS adds an alpha channel. In the 1-bit case the byte 0x80
// holds pixel bits 1 then 0, hence white then black.
TEST(PngDecode, ColourTypesBecomeEightBitRgbOrRgba) {
  struct Case {
    const char* what;
    PngBytes png;
    std::uint8_t channels;
    std::vector<std::uint8_t> pixels;
  };
  const std::vector<PngChunk> palette = {{"PLTE", {10, 20, 30, 200, 210, 220}}};
  std::vector<PngChunk> palette_alpha = palette;
  palette_alpha.push_back({"tRNS", {0x40}});  // entry 0 partly transparent, entry 1 opaque
  // Palette entries beyond the tRNS list stay opaque, so entry 1 reads 255 below. The grey tRNS of
  // {0, 5} marks the 16-bit grey value 5 as transparent, so only the first pixel gets alpha 0. For
  // 16-bit grey, 0x1234 gives 18.
  const Case cases[] = {
      {"rgb", build_png(2, 1, 8, RGB, {1, 2, 3, 4, 5, 6}), 3, {1, 2, 3, 4, 5, 6}},
      {"rgba", build_png(1, 2, 8, RGBA, {1, 2, 3, 4, 5, 6, 7, 8}), 4, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"grey", build_png(2, 1, 8, GREY, {7, 250}), 3, {7, 7, 7, 250, 250, 250}},
      {"grey alpha", build_png(1, 1, 8, GREY_ALPHA, {9, 100}), 4, {9, 9, 9, 100}},
      {"1-bit grey", build_png(2, 1, 1, GREY, {0x80}), 3, {255, 255, 255, 0, 0, 0}},
      {"palette", build_png(2, 1, 8, PALETTE, {1, 0}, palette), 3, {200, 210, 220, 10, 20, 30}},
      {"palette with tRNS", build_png(2, 1, 8, PALETTE, {1, 0}, palette_alpha), 4,
       {200, 210, 220, 255, 10, 20, 30, 0x40}},
      {"grey with tRNS", build_png(2, 1, 8, GREY, {5, 6}, {{"tRNS", {0, 5}}}), 4, {5, 5, 5, 0, 6, 6, 6, 255}},
      // 16-bit samples are scaled, not cut: 0x8080 becomes 128, 0x80ff too, 0xffff 255.
      {"16-bit rgb", build_png(1, 1, 16, RGB, {0x80, 0x80, 0x80, 0xff, 0xff, 0xff}), 3, {128, 128, 255}},
      {"16-bit grey", build_png(2, 1, 16, GREY, {0x00, 0x7f, 0x12, 0x34}), 3, {0, 0, 0, 18, 18, 18}},
  };
  for (const Case& c : cases) {
    std::optional<Image> im = decode_png(c.png);
    ASSERT_TRUE(im) << c.what;
    EXPECT_EQ(im->channels, c.channels) << c.what;
    EXPECT_EQ(im->pixels, c.pixels) << c.what;
  }
}

// With the default limits a side may be 32768 and the picture may hold 64,000,000 pixels. 8001 x
// 8000 is 64,008,000, one row over. A zero side is refused as well.
TEST(PngDecode, RefusesDamagedAndOversizedFiles) {
  PngBytes good = pattern_png(4, 4);
  PngBytes truncated(good.begin(), good.end() - 20);
  PngBytes bad_crc = good;
  bad_crc[40] ^= 0xff;  // inside IDAT
  PngBytes not_png = good;
  not_png[1] = 'Q';
  struct Case {
    const char* what;
    PngBytes png;
  } cases[] = {
      {"empty", {}},
      {"truncated", truncated},
      {"bad crc", bad_crc},
      {"no signature", not_png},
      {"100000 x 100000", declared_only_png(100000, 100000)},
      {"side over 32768", declared_only_png(32769, 1)},
      {"over 64 megapixels", declared_only_png(8001, 8000)},
      {"zero width", declared_only_png(0, 5)},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_png(c.png)) << c.what;
  EXPECT_TRUE(decode_png(good));
}

// small allows 8 per side and 16 pixels, both inclusive: 8 x 2 and 2 x 8 reach them exactly. The
// default pixel limit is decimal: 32768 x 1953 = 63,995,904 passes, while 32768 x 1954 =
// 64,028,672 does not.
TEST(PngDecode, LimitsAreInclusive) {
  DecodeLimits small{16, 8};
  EXPECT_TRUE(decode_png(pattern_png(8, 2), small));
  EXPECT_TRUE(decode_png(pattern_png(2, 8), small));
  EXPECT_FALSE(decode_png(pattern_png(9, 1), small));   // side
  EXPECT_FALSE(decode_png(pattern_png(4, 5), small));   // 20 pixels
  EXPECT_TRUE(DecodeLimits{}.allows(8000, 8000));
  EXPECT_TRUE(DecodeLimits{}.allows(32768, 1953));
  EXPECT_FALSE(DecodeLimits{}.allows(32768, 1954));
}

// A file padded past 20 MiB must decode to the same image as the unpadded one, alpha included.
TEST(PngDecode, LargeTextChunksAreSkipped) {
  PngBytes png = pattern_png(3, 2, true);
  PngBytes padded = pad_png(png, 20 * 1024 * 1024 + 1);
  ASSERT_EQ(padded.size(), 20u * 1024 * 1024 + 1);
  std::optional<Image> a = decode_png(png);
  std::optional<Image> b = decode_png(padded);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(PngEncode, RoundTrips) {
  for (std::uint8_t ch : {3, 4}) {
    Image im{37, 11, ch, {}};
    im.pixels.resize(im.row_bytes() * im.height);
    for (std::size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    std::optional<PngBytes> png = encode_png(im);
    ASSERT_TRUE(png);
    std::optional<Image> back = decode_png(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, im) << int(ch);
  }
  // 2 x 2 RGB needs 12 bytes; only 3 are given.
  EXPECT_FALSE(encode_png(make_image(2, 2, 3, {1, 2, 3})));  // buffer too small
  EXPECT_FALSE(encode_png(make_image(0, 2, 3, {})));
}

// thumbnail_size scales the longer side to 160, enlarging small pictures. It rounds the other side
// to nearest, with a floor of 1: 3 x 2 gives 160 x 106.67, so 107.
TEST(Thumbnail, SizeFitsTheSquare) {
  struct Case {
    std::uint32_t w, h;
    Size expected;
  } cases[] = {
      {16, 16, {160, 160}},   // enlarged
      {4000, 1000, {160, 40}},
      {1000, 4000, {40, 160}},
      {160, 160, {160, 160}},
      {3, 2, {160, 107}},     // 106.67 rounds up
      {1, 1000, {1, 160}},    // 0.16 rounds to 0, kept at 1
  };
  for (const Case& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h, 160), c.expected) << c.w << "x" << c.h;
}

TEST(Thumbnail, ShrinkingAveragesBlocksAndEnlargingMixesLinearly) {
  // 4 x 2 grey-as-RGB pixels shrunk to 2 x 1: each output is the mean of a 2 x 2 block.
  Image src{4, 2, 3, {}};
  const std::uint8_t values[8] = {0, 100, 10, 30, 200, 0, 50, 70};
  for (std::uint8_t v : values) src.pixels.insert(src.pixels.end(), {v, v, v});
  Image small = thumbnail(src, 2);
  ASSERT_EQ(small.width, 2u);
  ASSERT_EQ(small.height, 1u);
  EXPECT_EQ(small.pixels[0], 75);  // (0 + 100 + 200 + 0) / 4
  EXPECT_EQ(small.pixels[3], 40);  // (10 + 30 + 50 + 70) / 4

  // Two pixels enlarged to four: the inner ones lie between their neighbours.
  Image pair{2, 1, 3, {0, 0, 0, 200, 200, 200}};
  // The outputs match linear sampling of the source at -0.25, 0.25, 0.75 and 1.25, clamped to the
  // ends: 0, 0.25 * 200 = 50, 150 and 200.
  Image wide = resample(pair, {4, 1}, Filter::Box);
  ASSERT_EQ(wide.pixels.size(), 12u);
  EXPECT_EQ(wide.pixels[0], 0);
  EXPECT_EQ(wide.pixels[3], 50);
  EXPECT_EQ(wide.pixels[6], 150);
  EXPECT_EQ(wide.pixels[9], 200);
}

// The expected sizes are both sides scaled by the square root of budget over area, then floored.
// For 4000 x 3000 the factor is sqrt(2,000,000 / 12,000,000) = 0.40825, which gives 1632.99 and
// 1224.7, hence 1632 x 1224.
TEST(FitImage, SizesAreFloored) {
  struct Case {
    std::uint32_t w, h;
    Size expected;
  } cases[] = {
      {4000, 3000, {1632, 1224}},
      {3000, 4000, {1224, 1632}},
      {2001, 1000, {2000, 999}},
      {1, 3'000'000, {1, 2'449'489}},  // 0.816 floors to 0, kept at 1
  };
  for (const Case& c : cases) EXPECT_EQ(fit_size(c.w, c.h, 2'000'000), c.expected) << c.w << "x" << c.h;
}

// An empty result means unchanged. 2000 x 1000 equals the budget exactly, so the budget is
// inclusive. A PNG that cannot be decoded also gives nothing back.
TEST(FitImage, WithinTheBudgetNothingChanges) {
  Image im{2000, 1000, 3, std::vector<std::uint8_t>(6'000'000, 9)};
  EXPECT_FALSE(fit_image(im, 2'000'000));
  EXPECT_FALSE(fit_png(pattern_png(2000, 1000), 2'000'000));
  EXPECT_FALSE(fit_png(declared_only_png(100000, 100000), 2'000'000));  // undecodable: left as received
}

// 8000 x 1000 is 8,000,000 pixels, so both sides halve to 4000 x 500, and each output pixel
// averages a black and a white column to about 127.5.
TEST(FitImage, AveragesEveryPixelWithoutGamma) {
  // One-pixel black and white columns, halved in each direction. Skipping
  // pixels would give pure black or white; a gamma-aware average would come
  // out near 188.
  Image stripes{8000, 1000, 3, {}};
  stripes.pixels.resize(stripes.row_bytes() * stripes.height);
  for (std::uint32_t y = 0; y < stripes.height; ++y)
    for (std::uint32_t x = 0; x < stripes.width; ++x)
      for (int c = 0; c < 3; ++c) stripes.pixels[(std::size_t{y} * stripes.width + x) * 3 + c] = x % 2 ? 255 : 0;
  std::optional<Image> fitted = fit_image(stripes, 2'000'000);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(Size(fitted->width, fitted->height), Size(4000, 500));
  // Away from the edges, where the filter is cut, every pixel is mid grey.
  for (std::uint32_t y = 0; y < fitted->height; ++y) {
    // Columns 0 and width - 1 are left out.
    for (std::uint32_t x = 1; x + 1 < fitted->width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t v = fitted->pixels[(std::size_t{y} * fitted->width + x) * 3 + c];
        ASSERT_GE(v, 126) << x << "," << y;
        ASSERT_LE(v, 129) << x << "," << y;
      }
    }
  }
}

// 1500 x 1500 is 2,250,000 pixels; sqrt(2,000,000 / 2,250,000) = 0.9428 gives 1414.2, floored to
// 1414. The re-encoded PNG has four channels only when the source was built with alpha.
TEST(FitImage, PngKeepsAlphaOnlyWhenThereIsSome) {
  for (bool alpha : {false, true}) {
    std::optional<PngBytes> fitted = fit_png(pattern_png(1500, 1500, alpha), 2'000'000);
    ASSERT_TRUE(fitted);
    std::optional<Image> im = decode_png(*fitted);
    ASSERT_TRUE(im);
    EXPECT_EQ(im->channels, alpha ? 4 : 3);
    EXPECT_EQ(Size(im->width, im->height), Size(1414, 1414));
  }
}
