/*
 * Builds and parses file lists for the clipboard and drags. file_uri percent-encodes a host path
 * into a file URI, and the two joiners lay URIs out in text/uri-list or gnome-copied-files form.
 * file_paths_of splits either form into lines, trims them, and drops empty, comment and verb
 * lines. Each remaining line is mapped through path_of_uri, and only local file URIs that decode
 * cleanly are kept.
 */
#include "core/files/uri_list.hpp"

#include "core/util/percent.hpp"

namespace zelto::files {

namespace {

// Only A–Z fold to lower case; every other byte compares exactly, so no locale is involved.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> path_of_uri(std::string_view uri, std::string_view hostname) {
  constexpr std::string_view SCHEME = "file://";
  if (uri.size() < SCHEME.size() || !ascii_iequal(uri.substr(0, SCHEME.size()), SCHEME)) return std::nullopt;
  std::string_view rest = uri.substr(SCHEME.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !ascii_iequal(host, "localhost") && (hostname.empty() || !ascii_iequal(host, hostname))) {
    return std::nullopt;
  }
  std::string_view path = rest.substr(slash);
  // A query or fragment has no place in a file's URI.
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> decoded = percent_decode(path);
  // A failed decode, or a NUL such as one from "%00", rejects the line.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

std::string file_uri(std::string_view native) { return "file://" + percent_encode(native, "/"); }

std::string uri_list_text(const std::vector<std::string>& uris) {
  std::string out;
  // CR LF follows every URI, the last included; an empty list gives "".
  for (const auto& u : uris) out += u + "\r\n";
  return out;
}

std::string gnome_copied_files_text(const std::vector<std::string>& uris) {
  std::string out = "copy";
  // No trailing newline; an empty list gives just "copy".
  for (const auto& u : uris) out += "\n" + u;
  return out;
}

std::vector<std::string> file_paths_of(std::string_view list, std::string_view hostname) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last newline is the last line; a trailing newline leaves an empty line that is
  // skipped.
  while (start <= list.size()) {
    std::size_t nl = list.find('\n', start);
    std::string_view line = list.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#' && line != "copy" && line != "cut") {
      if (auto path = path_of_uri(line, hostname)) out.push_back(std::move(*path));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace zelto::files
