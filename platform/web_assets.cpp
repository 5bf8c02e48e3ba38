/*
 * Serves the files built into the binary: a lookup scans the generated table for the exact name,
 * the content type comes from the name's ending, and the names can be listed sorted.
 */
#include "platform/web_assets.hpp"

#include <algorithm>

namespace zelto::platform {

namespace detail {
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
// Generated from web/ at build time (sorted by name).
extern const EmbeddedFile embedded_web_files[];
extern const std::size_t embedded_web_file_count;
}  // namespace detail

std::string_view content_type_for(std::string_view name) {
  struct Kind {
    std::string_view ext, type;
  };
  // The first listed extension that the name ends with wins.
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".png", "image/png"},                 {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
  };
  // The name must be longer than the extension, so ".js" on its own is "application/octet-stream".
  for (const Kind& k : kinds)
    if (name.size() > k.ext.size() && name.substr(name.size() - k.ext.size()) == k.ext) return k.type;
  return "application/octet-stream";
}

// A plain byte comparison with no normalisation; the returned views point into the embedded
// arrays, which live as long as the program.
std::optional<WebAsset> find_web_asset(std::string_view name) {
  for (std::size_t i = 0; i < detail::embedded_web_file_count; ++i) {
    const detail::EmbeddedFile& f = detail::embedded_web_files[i];
    if (name == f.name)
      return WebAsset{f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size), content_type_for(name)};
  }
  return std::nullopt;
}

std::vector<std::string_view> web_asset_names() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < detail::embedded_web_file_count; ++i) out.push_back(detail::embedded_web_files[i].name);
  // Sorted here so the order does not depend on the order of the generated table.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zelto::platform
