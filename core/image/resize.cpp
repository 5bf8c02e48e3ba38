/*
 * Resamples 8-bit images one axis at a time and works out the target sizes for thumbnails and
 * pixel budgets. make_taps precomputes, for one axis, each output sample's first source index, tap
 * count and normalised weights. resample_rows applies those taps along each row and
 * resample_columns along each column; resample chains the two passes and skips any axis whose size
 * already matches. thumbnail and fit_image choose their target with thumbnail_size or fit_size.
 * fit_png decodes and re-encodes a PNG only when its header declares more pixels than the budget.
 */
#include "core/image/resize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/image/png_codec.hpp"

namespace zelto::image {

namespace {

// For each output position along one axis: the first source index and the
// normalised weights of the source samples it mixes.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  // Entries past count[i] in a position's slice stay zero, so a slice can be read from its start
  // without checking the stride.
  std::vector<double> weights;  // `stride` entries per output position
  std::size_t stride = 0;
};

double filter_value(Filter f, double x) {
  // The half-open interval keeps a source sample that lies exactly on a block edge from being
  // counted by both neighbouring outputs.
  if (f == Filter::Box) return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter shrink) {
  const double scale = static_cast<double>(in) / out;
  // An axis that grows or stays the same size always gets the tent filter, whatever `shrink` asks
  // for.
  const Filter f = scale > 1.0 ? shrink : Filter::Triangle;
  // widen is at least 1, so the tent keeps a one-pixel radius when enlarging and stretches by the
  // reduction factor when shrinking.
  const double widen = std::max(scale, 1.0);
  const double support = (f == Filter::Box ? 0.5 : 1.0) * widen;
  Taps t;
  // Leaves room for every sample between lo and hi plus rounding slack. Example: a 2x box
  // reduction has support 1.0, so the stride is 1 * 2 + 2 = 4.
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.stride * out, 0.0);
  for (std::uint32_t i = 0; i < out; ++i) {
    // The output pixel's centre in source coordinates. Example: at scale 2, output 0 is centred at
    // 1.0, so with box support 1 it covers source samples 0 and 1.
    const double center = (i + 0.5) * scale;
    const double lo = std::max(0.0, std::floor(center - support + 0.5));
    // The tap range is clipped to [0, in), so pixels at the borders get fewer taps.
    const double hi = std::min(static_cast<double>(in), std::floor(center + support + 0.5));
    auto first = static_cast<std::uint32_t>(lo);
    auto n = static_cast<std::uint32_t>(std::max(0.0, hi - lo));
    // Caps the tap count so a position's weights never run into the next position's slice.
    n = static_cast<std::uint32_t>(std::min<std::size_t>(n, t.stride));
    double* w = &t.weights[t.stride * i];
    double total = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      // Distance from the source sample's centre (first + k + 0.5) to `center`, in units of the
      // widened filter. For the 2x box example the distances are -0.25 and 0.25, each with weight
      // 1.
      w[k] = filter_value(f, (first + k - center + 0.5) / widen);
      total += w[k];
    }
    if (total <= 0) {
      // Cannot happen for these filters; the nearest sample keeps it safe.
      first = std::min(static_cast<std::uint32_t>(center), in - 1);
      n = 1;
      w[0] = total = 1.0;
    }
    // Dividing by the sum makes the weights add up to 1, so clipped border taps do not darken the
    // edges. The 2x box example ends with 0.5 and 0.5.
    for (std::uint32_t k = 0; k < n; ++k) w[k] /= total;
    t.first[i] = first;
    t.count[i] = n;
  }
  return t;
}

std::uint8_t to_sample(double v) {
  // Rounds to the nearest integer, then clamps so that floating-point error cannot push a sample
  // outside 0..255.
  v = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

Image resample_rows(const Image& src, std::uint32_t width, Filter shrink) {
  Image out{width, src.height, src.channels, {}};
  out.pixels.resize(out.row_bytes() * out.height);
  const Taps t = make_taps(src.width, width, shrink);
  const std::size_t ch = src.channels;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.pixels.data() + src.row_bytes() * y;
    std::uint8_t* dst = out.pixels.data() + out.row_bytes() * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double* w = &t.weights[t.stride * x];
      for (std::size_t c = 0; c < ch; ++c) {
        double sum = 0;
        // Points at channel c of the first tap's pixel; stepping by k * ch moves one pixel along
        // the row.
        const std::uint8_t* s = row + std::size_t{t.first[x]} * ch + c;
        for (std::uint32_t k = 0; k < t.count[x]; ++k) sum += w[k] * s[k * ch];
        dst[x * ch + c] = to_sample(sum);
      }
    }
  }
  return out;
}

Image resample_columns(const Image& src, std::uint32_t height, Filter shrink) {
  Image out{src.width, height, src.channels, {}};
  out.pixels.resize(out.row_bytes() * out.height);
  const Taps t = make_taps(src.height, height, shrink);
  const std::size_t row = src.row_bytes();
  // Each output row accumulates whole weighted source rows, so the source is read row by row
  // instead of jumping down columns.
  std::vector<double> sums(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0);
    const double* w = &t.weights[t.stride * y];
    for (std::uint32_t k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* s = src.pixels.data() + row * (t.first[y] + k);
      for (std::size_t i = 0; i < row; ++i) sums[i] += w[k] * s[i];
    }
    std::uint8_t* dst = out.pixels.data() + row * y;
    for (std::size_t i = 0; i < row; ++i) dst[i] = to_sample(sums[i]);
  }
  return out;
}

std::uint32_t clamp_side(double v) {
  // Clamping before the cast matters because converting an out-of-range double to an integer is
  // undefined behaviour.
  v = std::floor(std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v));
}

}  // namespace

Image resample(const Image& src, Size size, Filter shrink) {
  // A zero target side is raised to 1.
  size.width = std::max<std::uint32_t>(size.width, 1);
  size.height = std::max<std::uint32_t>(size.height, 1);
  // The axis that shrinks more goes first, so the intermediate image is the smaller one.
  const bool rows_first = static_cast<double>(size.width) / src.width <= static_cast<double>(size.height) / src.height;
  std::optional<Image> step;
  auto rows = [&] {
    // An axis already at its target size is not resampled.
    if (size.width != (step ? step->width : src.width)) step = resample_rows(step ? *step : src, size.width, shrink);
  };
  auto columns = [&] {
    if (size.height != (step ? step->height : src.height))
      step = resample_columns(step ? *step : src, size.height, shrink);
  };
  if (rows_first) {
    rows();
    columns();
  } else {
    columns();
    rows();
  }
  // When neither axis changed size, the result is a copy of src.
  return step ? std::move(*step) : src;
}

Size thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  // Example: 400x200 with max_side 100 gives ratio 0.25 and a size of 100x50. A 50x20 image with
  // the same max_side gets ratio 5 and is enlarged to 250x100 only if max_side allows; here 100 /
  // 50 = 2 wins, giving 100x40.
  const double ratio = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  auto side = [ratio](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(v * ratio)));
  };
  return Size{side(width), side(height)};
}

Image thumbnail(const Image& src, std::uint32_t max_side) {
  return resample(src, thumbnail_size(src.width, src.height, max_side), Filter::Box);
}

Size fit_size(std::uint32_t width, std::uint32_t height, std::uint64_t pixel_budget) {
  // Example: 4000x3000 with a budget of 3,000,000 gives scale 0.5 and a size of 2000x1500.
  const double scale = std::sqrt(static_cast<double>(pixel_budget) / (static_cast<double>(width) * height));
  return Size{clamp_side(width * scale), clamp_side(height * scale)};
}

std::optional<Image> fit_image(const Image& src, std::uint64_t pixel_budget) {
  // Equality counts as fitting, so an image of exactly pixel_budget pixels is returned as nothing.
  if (std::uint64_t{src.width} * src.height <= pixel_budget) return std::nullopt;
  return resample(src, fit_size(src.width, src.height, pixel_budget), Filter::Triangle);
}

std::optional<std::vector<std::uint8_t>> fit_png(std::span<const std::uint8_t> png, std::uint64_t pixel_budget) {
  std::optional<PngSize> declared = png_size(png);
  // The size declared in the PNG header is checked first, so an image that already fits is never
  // decoded.
  if (!declared || std::uint64_t{declared->width} * declared->height <= pixel_budget) return std::nullopt;
  std::optional<Image> decoded = decode_png(png);
  if (!decoded) return std::nullopt;
  std::optional<Image> fitted = fit_image(*decoded, pixel_budget);
  if (!fitted) return std::nullopt;
  return encode_png(*fitted);
}

}  // namespace zelto::image
