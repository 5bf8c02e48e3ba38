/*
 * Decodes a QR code drawn as SVG by redrawing its modules as a binary PGM image and running
 * zbarimg on it. svg_attribute pulls the svg width and the path data, numbers splits the path into
 * integers, and read_qr_svg rebuilds the module grid from them.
 */
#include "tests/support/qr_read.hpp"

#include <vector>

#include "core/proc/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

namespace {


// The numbers of the path in order (every run of digits).
std::vector<int> numbers(const std::string& path) {
  std::vector<int> out;
  // -1 marks that no digit run is open, so "M12 34" gives {12, 34}.
  int value = -1;
  for (char c : path) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (value >= 0) {
      out.push_back(value);
      value = -1;
    }
  }
  if (value >= 0) out.push_back(value);
  return out;
}

}  // namespace

std::string svg_attribute(const std::string& svg, const std::string& from, const std::string& name) {
  auto start = svg.find(from);
  if (start == std::string::npos) return "";
  // Finds the attribute at or after the first occurrence of from; if either is missing, the result
  // is an empty string.
  auto at = svg.find(" " + name + "=\"", start);
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return svg.substr(at, svg.find('"', at) - at);
}

std::string read_qr_svg(const std::string& svg, const std::filesystem::path& dir) {
  const std::string width = svg_attribute(svg, "<svg ", "width");
  if (width.empty()) return "";
  const int size = std::stoi(width);
  // Each subpath is "Mx yhuvuHxVy": six numbers.
  std::vector<int> n = numbers(svg_attribute(svg, "<path ", "d"));
  if (n.size() < 6) return "";
  const int u = n[2];
  // The third number of a subpath is the module size: a width of 100 with u = 4 gives 25 modules
  // and a (25 + 8) * 4 = 132 pixel side, with four pixels per module and a four-module quiet zone.
  const int modules = size / u, scale = 4, quiet = 4, side = (modules + 2 * quiet) * scale;
  std::vector<char> dark(static_cast<std::size_t>(modules * modules), 0);
  // Each subpath's start point marks one dark module.
  for (std::size_t i = 0; i + 5 < n.size(); i += 6) dark[static_cast<std::size_t>((n[i + 1] / u) * modules + n[i] / u)] = 1;
  std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      int r = py / scale - quiet, c = px / scale - quiet;
      bool d = r >= 0 && c >= 0 && r < modules && c < modules && dark[static_cast<std::size_t>(r * modules + c)];
      pgm += static_cast<char>(d ? 0 : 255);
    }
  }
  auto file = dir / "code.pgm";
  write_file(file, pgm);
  // Binary: the bytes as they are, not re-encoded from a guessed charset.
  proc::Finished f = proc::run(proc::Command{.program = "zbarimg", .args = {"--raw", "-Sbinary", "-q", file.string()}});
  // Drops the trailing newline that zbarimg prints.
  if (!f.out.empty() && f.out.back() == '\n') f.out.pop_back();
  return f.out;
}

}  // namespace zelto::test
