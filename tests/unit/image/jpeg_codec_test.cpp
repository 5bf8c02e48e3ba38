/*
 * Tests JPEG encoding and decoding by reading the encoded bytes directly. find_marker walks the
 * header segments, so tests can check the JFIF, frame and quantisation headers, or cut and patch a
 * file. jpeg_of builds sources through the test builder, and gradient makes an RGB picture with a
 * known ramp. Decoding is checked for size, colour error and DCT downscaling to a target size. It
 * is also checked for refusing damaged, oversized, empty, foreign or four-component input.
 */
#include "core/image/jpeg_codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/jpeg_builder.hpp"

namespace zelto::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The positions of each marker (0xFF followed by `code`) before the scan data.
std::size_t find_marker(const Bytes& b, std::uint8_t code) {
  // Starts after the two-byte start marker and jumps from segment to segment. The big-endian
  // length at i + 2 counts its own two bytes but not the marker, so the next marker sits at i + 2
  // + length. A byte other than 0xFF where a marker should be also ends the search with npos.
  for (std::size_t i = 2; i + 3 < b.size();) {
    if (b[i] != 0xFF) return std::string::npos;
    if (b[i + 1] == code) return i;
    if (b[i + 1] == 0xDA) return std::string::npos;  // start of scan: the header ends
    i += 2 + (std::size_t{b[i + 2]} << 8 | b[i + 3]);
  }
  return std::string::npos;
}

Bytes jpeg_of(std::uint32_t w, std::uint32_t h, int components = 3, bool progressive = false, int quality = 90) {
  test::JpegSpec spec;
  spec.width = w;
  spec.height = h;
  spec.components = components;
  spec.progressive = progressive;
  spec.quality = quality;
  return test::make_jpeg(spec);
}

Image gradient(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 3, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // max(w - 1, 1) keeps a one-pixel side from dividing by zero. Otherwise the first column is
      // 0 and the last is 255.
      img.pixels.push_back(static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u)));
      img.pixels.push_back(static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u)));
      img.pixels.push_back(128);
    }
  }
  return img;
}

TEST(JpegEncode, BaselineQuality80WithTheHeaderAsSpecified) {
  auto jpeg = encode_jpeg(gradient(40, 30));
  ASSERT_TRUE(jpeg);
  const Bytes& b = *jpeg;
  ASSERT_GE(b.size(), 20u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xD8);
  // APP0 JFIF 1.02, no density unit, density 1 x 1, no thumbnail.
  std::size_t app0 = find_marker(b, 0xE0);
  // APP0 must come directly after the start marker, at offset 2.
  ASSERT_EQ(app0, 2u);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 20),
            (Bytes{0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  // SOF0 (baseline), 8 bits, 30 x 40, three components each sampled 1 x 1.
  std::size_t sof = find_marker(b, 0xC0);
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(find_marker(b, 0xC2), std::string::npos);
  // The frame header is laid out from the marker as: length at +2, precision at +4, height at +5,
  // width at +7 and component count at +9. Three bytes follow for each component, and the second
  // of them holds the sampling factors.
  EXPECT_EQ(b[sof + 4], 8);
  EXPECT_EQ((b[sof + 5] << 8) | b[sof + 6], 30);
  EXPECT_EQ((b[sof + 7] << 8) | b[sof + 8], 40);
  ASSERT_EQ(b[sof + 9], 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(b[sof + 10 + 3 * c + 1], 0x11) << c;

  // The standard tables (natural order) scaled by 40 %, written in zigzag order.
  static const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static const int chrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::vector<std::vector<int>> tables;
  for (std::size_t i = 2; i + 3 < b.size() && !(b[i] == 0xFF && b[i + 1] == 0xDA);) {
    std::size_t len = std::size_t{b[i + 2]} << 8 | b[i + 3];
    if (b[i + 1] == 0xDB) {
      // One DQT segment may carry several tables, each 65 bytes long: a precision-and-id byte,
      // then 64 entries.
      for (std::size_t p = i + 4; p < i + 2 + len; p += 65) {
        EXPECT_EQ(b[p] >> 4, 0);  // 8-bit entries
        tables.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(p + 1),
                            b.begin() + static_cast<std::ptrdiff_t>(p + 65));
      }
    }
    i += 2 + len;
  }
  ASSERT_EQ(tables.size(), 2u);
  for (int k = 0; k < 64; ++k) {
    // Quality 80 scales each entry by 200 - 2 * 80 = 40 percent, rounded to nearest and clamped to
    // 1..255. For example, the first luminance entry 16 gives (640 + 50) / 100 = 6.
    EXPECT_EQ(tables[0][k], std::clamp((luminance[zigzag[k]] * 40 + 50) / 100, 1, 255)) << k;
    EXPECT_EQ(tables[1][k], std::clamp((chrominance[zigzag[k]] * 40 + 50) / 100, 1, 255)) << k;
  }
}

TEST(JpegEncode, RefusesWhatIsNotRgb) {
  Image grey{4, 4, 1, Bytes(16, 7)};
  EXPECT_FALSE(encode_jpeg(grey));
  // 4 x 4 RGB needs 48 bytes; only 10 are given.
  Image short_buffer{4, 4, 3, Bytes(10, 7)};
  EXPECT_FALSE(encode_jpeg(short_buffer));
  EXPECT_FALSE(encode_jpeg(Image{}));
}

TEST(JpegDecode, RoundTripKeepsSizeAndColours) {
  Image src = gradient(33, 17);
  auto decoded = decode_jpeg(*encode_jpeg(src, 95));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 33u);
  EXPECT_EQ(decoded->height, 17u);
  EXPECT_EQ(decoded->channels, 3);
  ASSERT_EQ(decoded->pixels.size(), src.pixels.size());
  int worst = 0;
  for (std::size_t i = 0; i < src.pixels.size(); ++i) {
    worst = std::max(worst, std::abs(int(src.pixels[i]) - int(decoded->pixels[i])));
  }
  // At quality 95 no sample may differ from its source by more than 12.
  EXPECT_LE(worst, 12);
}

TEST(JpegDecode, GreyStaysGreyAndProgressiveDecodes) {
  auto grey = decode_jpeg(jpeg_of(20, 10, 1));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->channels, 1);
  EXPECT_EQ(grey->pixels.size(), 200u);
  auto progressive = decode_jpeg(jpeg_of(64, 48, 3, true));
  ASSERT_TRUE(progressive);
  EXPECT_EQ(progressive->width, 64u);
}

// The decoder picks the smallest n/8 scale at which both sides reach the target, and full size
// when no target is given or none reaches it. For 501 wide, 1/8 gives only 500, so 2/8 gives 1000
// x 750. A width of 1500 needs 3/8, which gives 1500 x 1125.
TEST(JpegDecode, SmallestDctScaleNotBelowTheTarget) {
  const Bytes big = jpeg_of(4000, 3000, 3, false, 50);
  struct Case {
    std::optional<JpegSize> at_least;
    std::uint32_t width, height;
  } cases[] = {
      {std::nullopt, 4000, 3000},   {JpegSize{128, 96}, 500, 375},    {JpegSize{500, 375}, 500, 375},
      {JpegSize{501, 10}, 1000, 750}, {JpegSize{10, 376}, 1000, 750}, {JpegSize{1500, 1}, 1500, 1125},
      {JpegSize{4000, 3000}, 4000, 3000}, {JpegSize{5000, 5000}, 4000, 3000},
  };
  for (const auto& c : cases) {
    auto img = decode_jpeg(big, {}, c.at_least);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.width) << (c.at_least ? c.at_least->width : 0);
    EXPECT_EQ(img->height, c.height);
  }
}

TEST(JpegDecode, DamagedOversizedAndForeignFilesGiveNothing) {
  const Bytes good = jpeg_of(64, 64);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  EXPECT_FALSE(decode_jpeg(truncated));
  Bytes header_only(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(find_marker(good, 0xDA)));
  EXPECT_FALSE(decode_jpeg(header_only));

  // The same file declaring 60,000 x 60,000 is refused from its header.
  Bytes huge = good;
  std::size_t sof = find_marker(huge, 0xC0);
  ASSERT_NE(sof, std::string::npos);
  // Height sits at +5 and width at +7 of the frame header; both are set big-endian to 60000.
  for (std::size_t off : {sof + 5, sof + 7}) {
    huge[off] = 60000 >> 8;
    huge[off + 1] = 60000 & 0xff;
  }
  EXPECT_FALSE(decode_jpeg(huge));
  // Even with a target small enough to allow a 1/8 decode, the declared size alone makes the
  // decode fail.
  EXPECT_FALSE(decode_jpeg(huge, {}, JpegSize{128, 128}));
  // The decoded size obeys the pixel limit: refused at full size, taken at 1/8.
  DecodeLimits small;
  small.max_pixels = 100;
  EXPECT_FALSE(decode_jpeg(good, small));
  // 64 x 64 is 4096 pixels, over 100. At 1/8 it decodes to 8 x 8 = 64, within the limit, so the
  // pixel limit applies to the decoded size.
  EXPECT_TRUE(decode_jpeg(good, small, JpegSize{8, 8}));

  const std::string text = "plain text, not a picture at all";
  EXPECT_FALSE(decode_jpeg(Bytes(text.begin(), text.end())));
  EXPECT_FALSE(decode_jpeg(Bytes{}));
  EXPECT_FALSE(decode_jpeg(jpeg_of(16, 16, 4)));  // CMYK
}

}  // namespace
}  // namespace zelto::image
