#pragma once
// File lists on the desktop clipboard and in drags: file URIs, the
// text/uri-list form (RFC 2483) and the x-special/gnome-copied-files form
// that file managers read for a copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::files {

inline constexpr const char* TARGET_URI_LIST = "text/uri-list";
inline constexpr const char* TARGET_GNOME_COPIED_FILES = "x-special/gnome-copied-files";

// "file://" and the host path with every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(std::string_view native);

// Each URI followed by CR LF.
std::string uri_list_text(const std::vector<std::string>& uris);
// "copy", then each URI, one per line.
std::string gnome_copied_files_text(const std::vector<std::string>& uris);

// The host paths of the file URIs of a URI list (either form): lines that
// are empty, comments ("#"), "copy" or "cut", or URIs that are not file URIs
// of this host (no host, "localhost", or `hostname`), or whose path does not
// decode to an absolute path without NUL, are passed over.
std::vector<std::string> file_paths_of(std::string_view list, std::string_view hostname);

}  // namespace zelto::files
