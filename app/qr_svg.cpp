/*
 * Encodes a text as a QR code with libqrencode and draws it as one SVG path over a white square.
 * Each dark module becomes a small square subpath, scaled by a whole-number module size.
 */
#include "app/qr_svg.hpp"

#include <memory>

#include <qrencode.h>

namespace zelto::app {

std::string qr_svg(std::string_view text) {
  // The deleter QRcode_free releases the encoded symbol on every return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  // A null result, as when no version holds the text, gives an empty string.
  if (!code) return "";
  const int n = code->width;
  // Module size from a four-module quiet zone on each side, which is not drawn.
  const int u = std::max(1, (n + 227) / (n + 8));
  const std::string s = std::to_string(u * n);
  const std::string us = std::to_string(u);

  std::string out;
  out.reserve(256 + static_cast<std::size_t>(n) * n * 12);
  out += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + s + "\" height=\"" + s +
         "\" viewBox=\"0 0 " + s + " " + s + "\" shape-rendering=\"crispEdges\">";
  out += "<rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s + "\" fill=\"#ffffff\"/>";
  out += "<path fill=\"#111827\" d=\"";
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      // Bit 0 of each module byte marks a dark module. Light ones draw nothing and show the white
      // background.
      if (!(code->data[row * n + col] & 1)) continue;
      const std::string x = std::to_string(col * u), y = std::to_string(row * u);
      out += "M" + x + " " + y + "h" + us + "v" + us + "H" + x + "V" + y;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace zelto::app
