#pragma once
// Reads a QR code drawn as our SVG back with an independent decoder: the
// path's squares are painted with a quiet zone into a PGM picture, which
// zbarimg decodes.
#include <filesystem>
#include <string>

namespace zelto::test {

// The decoded text ("" when zbarimg finds no code). `dir` takes the picture.
std::string read_qr_svg(const std::string& svg, const std::filesystem::path& dir);

}  // namespace zelto::test
