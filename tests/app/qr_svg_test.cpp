// QR codes as SVG: the size rule, the exact document text, the too-long case,
// and a read-back of the drawn symbol by an independent decoder (zbarimg).
#include "app/qr_svg.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/lan/wifi_qr.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app {
namespace {

std::string svg_width(const std::string& svg) { return test::svg_attribute(svg, "<svg ", "width"); }

// Reads a decimal number at pos and moves past it; -1 when there is none.
int number_at(const std::string& s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return pos == start ? -1 : std::stoi(s.substr(start, pos - start));
}

bool expect_char(const std::string& s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

TEST(QrSvg, SizeFollowsTheVersion) {
  struct Case {
    std::size_t bytes;
    const char* width;
  } cases[] = {{1, "168"}, {14, "168"}, {15, "175"}, {42, "174"}, {84, "185"}, {2331, "354"}};
  for (const auto& c : cases) {
    // Lower-case letters and '#' keep the encoder in byte mode.
    std::string text(c.bytes, 'a');
    if (c.bytes > 1) text[1] = '#';
    EXPECT_EQ(svg_width(qr_svg(text)), c.width) << c.bytes << " bytes";
  }
}

TEST(QrSvg, TooLongForAnyVersionIsEmpty) {
  EXPECT_EQ(qr_svg(std::string(2332, 'a')), "");
  EXPECT_EQ(qr_svg(std::string(10000, 'z')), "");
}

TEST(QrSvg, ExactDocumentText) {
  std::string svg = qr_svg("kelvornad://pair");
  // 16 bytes: version 2, 25 modules, u = 7, S = 175.
  const std::string head =
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"175\" height=\"175\" "
      "viewBox=\"0 0 175 175\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"175\" height=\"175\" fill=\"#ffffff\"/>"
      "<path fill=\"#111827\" d=\"M0 0h7v7H0V0M7 0h7v7H7V0";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  EXPECT_TRUE(svg.ends_with("V168\"/></svg>")) << svg.substr(svg.size() - 40);  // bottom-left finder ends at row 24
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_EQ(svg_width(qr_svg(std::string(14, 'x'))), "168");
  EXPECT_TRUE(qr_svg(std::string(14, 'x')).find("d=\"M0 0h8v8H0V0") != std::string::npos);
}

// The modules drawn by the path, checked to be whole squares of side u on the
// grid, in row order.
std::vector<std::vector<bool>> modules_of(const std::string& svg, int& n) {
  int s = std::stoi(svg_width(svg));
  std::string path = test::svg_attribute(svg, "<path ", "d");
  std::vector<std::pair<int, int>> squares;
  int u = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    int x = -1, y = -1, h = -1, v = -1, hx = -1, vy = -1;
    bool ok = expect_char(path, pos, 'M') && (x = number_at(path, pos)) >= 0 && expect_char(path, pos, ' ') &&
              (y = number_at(path, pos)) >= 0 && expect_char(path, pos, 'h') && (h = number_at(path, pos)) > 0 &&
              expect_char(path, pos, 'v') && (v = number_at(path, pos)) > 0 && expect_char(path, pos, 'H') &&
              (hx = number_at(path, pos)) >= 0 && expect_char(path, pos, 'V') && (vy = number_at(path, pos)) >= 0;
    if (!ok) {
      ADD_FAILURE() << "bad subpath at " << pos;
      break;
    }
    EXPECT_EQ(h, v);
    EXPECT_EQ(hx, x);
    EXPECT_EQ(vy, y);
    if (u == 0) u = h;
    EXPECT_EQ(h, u);
    EXPECT_EQ(x % u, 0);
    EXPECT_EQ(y % u, 0);
    if (!squares.empty()) {
      auto [px, py] = squares.back();
      EXPECT_TRUE(y > py || (y == py && x > px)) << "not in row order";
    }
    squares.emplace_back(x, y);
  }
  n = s / u;
  EXPECT_EQ(n * u, s);
  std::vector<std::vector<bool>> grid(n, std::vector<bool>(n, false));
  for (auto [x, y] : squares) grid[y / u][x / u] = true;
  return grid;
}

TEST(QrSvg, DecoderReadsTheInputBack) {
  test::TempDir dir;
  for (std::string text : {std::string("hello"),
                           std::string("kelvornad://pair?id=0123456789abcdef&h=192.168.1.5,127.0.0.1&p=53317&t="
                                       "Zq0xW7yv3Fhq9v1bHc2Y1kS0cQ8a3nA8Lw2vY4hX0pE"),
                           std::string(300, 'q')}) {
    std::string svg = qr_svg(text);
    ASSERT_FALSE(svg.empty());
    int n = 0;
    auto grid = modules_of(svg, n);
    // The top-left finder pattern: a dark 7x7 ring around a light ring.
    EXPECT_TRUE(grid[0][0] && grid[6][6] && grid[0][6] && grid[6][0]);
    EXPECT_FALSE(grid[1][1]);
    EXPECT_TRUE(grid[3][3]);
    EXPECT_EQ(test::read_qr_svg(svg, dir.path()), text);
  }
}

// The hotspot's Wi-Fi joining text, drawn and read back.
TEST(WifiQr, QrCodeReadsBackAsTheText) {
  test::TempDir dir;
  const std::string text = lan::wifi_qr_text("书房;PC", "pass:word");
  EXPECT_EQ(test::read_qr_svg(qr_svg(text), dir.path()), text);
}

}  // namespace
}  // namespace zelto::app
