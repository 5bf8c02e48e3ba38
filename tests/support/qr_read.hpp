#pragma once
// Reads a QR code drawn as our SVG back with an independent decoder: the
// path's squares are painted with a quiet zone into a PGM picture, which
// zbarimg decodes.
#include <filesystem>
#include <string>

namespace zelto::test {

// The value of attribute `name` of the first element that starts with `from`
// ("<svg ", "<path "); "" when there is none.
std::string svg_attribute(const std::string& svg, const std::string& from, const std::string& name);

// The decoded text ("" when zbarimg finds no code). `dir` takes the picture.
std::string read_qr_svg(const std::string& svg, const std::filesystem::path& dir);

}  // namespace zelto::test
