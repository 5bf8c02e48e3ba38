/*
 * Shrinks images for previews by box averaging: preview_size picks the target dimensions, spans
 * precomputes for each target column and row which source pixels it covers and with what weight,
 * and area_scale applies those weights horizontally into a buffer of doubles, then vertically,
 * rounding only once.
 */
#include "core/image/area_scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zelto::image {

PreviewSize preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t px) {
  // Example: 4000x3000 at px 640 gives f 0.16 and 640x480; 10000x5 at px 100 gives 100x1, the 0.05
  // height raised to 1.
  if (px >= width && px >= height) return {width, height};
  const float f = static_cast<float>(px) / static_cast<float>(std::max(width, height));
  auto side = [f](std::uint32_t s) {
    auto v = static_cast<std::uint32_t>(static_cast<float>(s) * f);
    return std::max<std::uint32_t>(v, 1);
  };
  return {side(width), side(height)};
}

namespace {

// The source pixels one target pixel covers along an axis, with the covered
// fraction of each.
struct Span {
  std::uint32_t first = 0;
  std::vector<double> weights;
};

std::vector<Span> spans(std::uint32_t in, std::uint32_t out) {
  std::vector<Span> result(out);
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    // With in 5 and out 2 the scale is 2.5: target 0 covers [0, 2.5) with weights 0.4, 0.4, 0.2;
    // target 1 covers [2.5, 5) with 0.2, 0.4, 0.4. Dividing by hi - lo makes each span's weights
    // sum to 1.
    const double lo = i * scale;
    const double hi = std::min<double>((i + 1) * scale, in);
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    Span& s = result[i];
    s.first = first;
    for (std::uint32_t k = first; k < in && k < hi; ++k) {
      const double covered = std::min<double>(k + 1, hi) - std::max<double>(k, lo);
      s.weights.push_back(std::max(covered, 0.0) / (hi - lo));
    }
  }
  return result;
}

}  // namespace

Image area_scale(const Image& src, std::uint32_t width, std::uint32_t height) {
  width = std::clamp<std::uint32_t>(width, 1, src.width);
  height = std::clamp<std::uint32_t>(height, 1, src.height);
  const std::size_t ch = src.channels;
  const std::vector<Span> xs = spans(src.width, width);
  const std::vector<Span> ys = spans(src.height, height);

  // Rows first into a buffer of means, then columns; one rounding at the end.
  std::vector<double> across(std::size_t{width} * src.height * ch);
  // The intermediate holds target width x source height x channels doubles, so the fractional
  // means of the first pass reach the second pass unrounded.
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.pixels.data() + src.row_bytes() * y;
    double* dst = across.data() + std::size_t{width} * ch * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Span& s = xs[x];
      for (std::size_t c = 0; c < ch; ++c) {
        double sum = 0;
        for (std::size_t k = 0; k < s.weights.size(); ++k) sum += s.weights[k] * row[(s.first + k) * ch + c];
        dst[x * ch + c] = sum;
      }
    }
  }
  Image out{width, height, src.channels, {}};
  out.pixels.resize(out.row_bytes() * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Span& s = ys[y];
    std::uint8_t* dst = out.pixels.data() + out.row_bytes() * y;
    for (std::size_t i = 0; i < std::size_t{width} * ch; ++i) {
      double sum = 0;
      for (std::size_t k = 0; k < s.weights.size(); ++k) {
        sum += s.weights[k] * across[(s.first + k) * std::size_t{width} * ch + i];
      }
      // Clamped to the byte range before narrowing.
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
  return out;
}

}  // namespace zelto::image
