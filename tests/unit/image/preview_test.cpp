// Previews of PC pictures: size, format, the colours of every kind of PNG,
// and files that must give none.
#include "core/image/preview.hpp"

#include <gtest/gtest.h>

#include "core/image/jpeg_codec.hpp"
#include "tests/support/jpeg_builder.hpp"
#include "tests/support/png_builder.hpp"

namespace zelto::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes source_jpeg(std::uint32_t w, std::uint32_t h, int components = 3) {
  test::JpegSpec spec;
  spec.width = w;
  spec.height = h;
  spec.components = components;
  spec.quality = 60;
  return test::make_jpeg(spec);
}

// The preview decoded back (it must be a JPEG of three components).
Image decoded(const std::optional<Bytes>& preview) {
  // EXPECT is used rather than ASSERT, so a missing preview fails the test while an empty Image is
  // still returned to the checks that follow.
  EXPECT_TRUE(preview);
  if (!preview) return {};
  auto img = decode_jpeg(*preview);
  EXPECT_TRUE(img);
  return img.value_or(Image{});
}

// Previews fit a square of px without enlarging. At 96, 300 x 600 gives 48 x 96, 100 x 50 stays as
// it is, and every preview has three channels.
TEST(PicturePreview, SizesOfJpegs) {
  struct Case {
    std::uint32_t w, h, px, out_w, out_h;
  } cases[] = {
      {4000, 3000, 128, 128, 96}, {100, 50, 128, 100, 50}, {300, 600, 96, 48, 96}, {129, 129, 128, 128, 128},
  };
  for (const auto& c : cases) {
    Image img = decoded(picture_preview(source_jpeg(c.w, c.h), c.px));
    EXPECT_EQ(img.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(img.height, c.out_h) << c.w << "x" << c.h;
    EXPECT_EQ(img.channels, 3);
  }
}

// A one-component source still gives a three-component preview, and its 64-pixel width is kept
// because it is within 128.
TEST(PicturePreview, GreyJpegBecomesThreeComponents) {
  auto preview = picture_preview(source_jpeg(64, 32, 1), 128);
  ASSERT_TRUE(preview);
  Image img = decoded(preview);
  EXPECT_EQ(img.channels, 3);
  EXPECT_EQ(img.width, 64u);
}

// The mean colour of a decoded preview.
std::vector<double> mean(const Image& img) {
  // Sums each channel over width * height pixels and divides by that count.
  std::vector<double> m(img.channels, 0);
  std::size_t n = std::size_t{img.width} * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < img.channels; ++c) m[c] += img.pixels[i * img.channels + c];
  }
  for (auto& v : m) v /= static_cast<double>(n);
  return m;
}

void expect_colour(const Image& img, std::vector<double> want, const char* what) {
  std::vector<double> got = mean(img);
  ASSERT_EQ(got.size(), 3u) << what;
  // Each channel is checked within 6 levels, since the preview passes through lossy JPEG.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 6) << what << " channel " << c;
}

// Each picture is one flat colour, so its mean shows how the decoder mapped it. Grey becomes equal
// R, G and B, palette index 0 becomes the single entry, and 16-bit samples are scaled to 8 bits.
// RGBA keeps its colour with alpha ignored.
TEST(PicturePreview, EveryKindOfPng) {
  const std::uint32_t w = 40, h = 20;
  // Grey 8-bit, all 0x80.
  Bytes grey = test::build_png(w, h, 8, test::GREY, Bytes(w * h, 0x80));
  // Palette with one entry (a blue).
  Bytes palette = test::build_png(w, h, 8, test::PALETTE, Bytes(w * h, 0), {{"PLTE", {10, 20, 200}}});
  // 16-bit RGB: 0xFF00 red, 0x0000 green, 0x8080 blue.
  Bytes row16;
  for (std::uint32_t x = 0; x < w; ++x) row16.insert(row16.end(), {0xFF, 0x00, 0x00, 0x00, 0x80, 0x80});
  Bytes rows16;
  for (std::uint32_t y = 0; y < h; ++y) rows16.insert(rows16.end(), row16.begin(), row16.end());
  Bytes deep = test::build_png(w, h, 16, test::RGB, rows16);
  // RGBA green, fully transparent: alpha is dropped, not blended.
  Bytes rgba_row;
  for (std::uint32_t x = 0; x < w; ++x) rgba_row.insert(rgba_row.end(), {0, 200, 0, 0});
  Bytes rgba_rows;
  for (std::uint32_t y = 0; y < h; ++y) rgba_rows.insert(rgba_rows.end(), rgba_row.begin(), rgba_row.end());
  Bytes alpha = test::build_png(w, h, 8, test::RGBA, rgba_rows);

  expect_colour(decoded(picture_preview(grey, 128)), {128, 128, 128}, "grey");
  expect_colour(decoded(picture_preview(palette, 128)), {10, 20, 200}, "palette");
  expect_colour(decoded(picture_preview(deep, 128)), {255, 0, 128}, "16-bit");
  expect_colour(decoded(picture_preview(alpha, 128)), {0, 200, 0}, "alpha");
  // The 40 x 20 alpha source, previewed at 10 pixels, gives 10 x 5.
  Image small = decoded(picture_preview(alpha, 10));
  EXPECT_EQ(small.width, 10u);
  EXPECT_EQ(small.height, 5u);
}

TEST(PicturePreview, NothingForWhatIsNotAPicture) {
  const Bytes good = source_jpeg(64, 64);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes huge = good;
  // Finds the first baseline frame header and sets its height and width, at +5 and +7, to 60000.
  for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 60000 >> 8;
      huge[i + 6] = huge[i + 8] = 60000 & 0xff;
      break;
    }
  }
  const std::string text = "just some words in a file";
  // The last case holds only the start marker and the first byte of another marker.
  const Bytes cases[] = {Bytes(text.begin(), text.end()), truncated, huge, test::declared_only_png(60000, 60000),
                         Bytes{}, Bytes{0xFF, 0xD8, 0xFF}};
  for (const auto& c : cases) EXPECT_FALSE(picture_preview(c, 128)) << c.size();
}

}  // namespace
}  // namespace zelto::image
