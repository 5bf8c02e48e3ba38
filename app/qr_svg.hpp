#pragma once
// A text as a QR code in SVG, for the pages to insert as markup.
#include <string>
#include <string_view>

namespace zelto::app {

// The one-line SVG document of the text's UTF-8 bytes encoded at level M in
// the smallest version that holds them; "" when no version does.
std::string qr_svg(std::string_view text);

}  // namespace zelto::app
