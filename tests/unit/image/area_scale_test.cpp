/*
 * Tests two steps of preview scaling. preview_size fits a width and height inside a square of px
 * pixels and never enlarges. area_scale resamples an Image by averaging, per channel, the source
 * area that each target pixel covers. Each test runs a table of cases through one call and
 * compares the exact result.
 */
#include "core/image/area_scale.hpp"

#include <gtest/gtest.h>

namespace zelto::image {
namespace {

// Sizes are floored and kept at 1 or more. At 128, 129 x 10 scales by 128/129, so the height is
// 9.92 and is stored as 9. 1000 x 1 gives a height of 0.128, which is kept at 1.
TEST(PreviewSize, NeverEnlargesAndKeepsTheAspect) {
  struct Case {
    std::uint32_t w, h, px;
    PreviewSize out;
  } cases[] = {
      {4000, 3000, 128, {128, 96}}, {3000, 4000, 128, {96, 128}}, {100, 50, 128, {100, 50}},
      {128, 128, 128, {128, 128}},  {129, 10, 128, {128, 9}},     {1000, 1, 128, {128, 1}},
      {1, 1000, 32, {1, 32}},       {300, 200, 96, {96, 64}},     {7, 5, 512, {7, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_size(c.w, c.h, c.px), c.out) << c.w << "x" << c.h << "@" << c.px;
}

Image grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) { return Image{w, h, 1, std::move(px)}; }

TEST(AreaScale, EachTargetPixelIsTheMeanOfItsArea) {
  struct Case {
    Image src;
    std::uint32_t w, h;
    std::vector<std::uint8_t> out;
  } cases[] = {
      // Whole blocks.
      {grey(4, 2, {10, 20, 30, 40, 50, 60, 70, 80}), 2, 1, {35, 55}},
      {grey(2, 2, {0, 255, 255, 255}), 1, 1, {191}},  // 191.25
      // Partly covered edges: 3 -> 2 takes 1 and 1/2 of a pixel each.
      {grey(3, 1, {0, 90, 180}), 2, 1, {30, 150}},
      {grey(1, 3, {0, 90, 180}), 1, 2, {30, 150}},
      {grey(5, 1, {10, 10, 10, 10, 255}), 2, 1, {10, 108}},  // (10*2 + 10*0.5 ... ) / 2.5
      // Unchanged size: the same pixels.
      {grey(2, 1, {3, 4}), 2, 1, {3, 4}},
  };
  for (const auto& c : cases) {
    Image out = area_scale(c.src, c.w, c.h);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.pixels, c.out) << c.src.width << "x" << c.src.height;
  }
}

// Means round to nearest: (255 + 0) / 2 = 127.5 gives 128, while the 191.25 above gives 191.
TEST(AreaScale, ChannelsAreAveragedApart) {
  Image rgb{2, 1, 3, {255, 0, 10, 0, 255, 20}};
  Image out = area_scale(rgb, 1, 1);
  EXPECT_EQ(out.channels, 3);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{128, 128, 15}));
}

TEST(AreaScale, LargeReductionOfAFlatPictureStaysFlat) {
  Image flat{4000, 3, 3, std::vector<std::uint8_t>(4000 * 3 * 3, 77)};
  Image out = area_scale(flat, 128, 1);
  EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(128 * 3, 77));
}

}  // namespace
}  // namespace zelto::image
