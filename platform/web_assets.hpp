#pragma once
// The pages (web/), carried inside the program: built into the binary from the
// web/ folder at build time. Both the windows' own scheme and the page host
// serve them from here, by exact name only: a file in a sub-folder is named
// with its folder ("lib/bridge.js").
#include <optional>
#include <string_view>
#include <vector>

namespace zelto::platform {

// Every page runs under this content security policy.
inline constexpr std::string_view PAGE_CSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

struct WebAsset {
  std::string_view name;          // "index.html"
  std::string_view bytes;
  std::string_view content_type;  // by the name's extension, e.g. "text/html; charset=utf-8"
};

// The file of that exact name ("index.html", "centre/main.js"); none for any
// other text, including "..", "./", a leading or doubled "/", percent escapes
// and different letter case.
std::optional<WebAsset> find_web_asset(std::string_view name);

// Every file name, sorted.
std::vector<std::string_view> web_asset_names();

// The Content-Type for a file name by its extension; "application/octet-stream"
// when the extension is not known.
std::string_view content_type_for(std::string_view name);

}  // namespace zelto::platform
