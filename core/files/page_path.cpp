/*
 * Reads page paths into WinPath by text rules alone and maps them both ways through the DriveMap;
 * nothing here touches the disk.
 */
#include "core/files/page_path.hpp"

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::files {

std::optional<WinPath> parse_page_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t prefix = drive_prefix_length(text);
  if (prefix == 0) return std::nullopt;
  WinPath path;
  char d = text[0];
  // The drive letter is stored upper case, so "c:\x" and "C:\x" give the same WinPath.
  path.drive = d >= 'a' ? static_cast<char>(d - 'a' + 'A') : d;
  for (auto& part : split_components(text.substr(prefix))) {
    if (part == ".") continue;
    // Example: "c:\a\.\b\..\d" gives drive C with parts [a, d]; "C:\..\x" stays at the root and
    // gives [x].
    if (part == "..") {
      // Above a drive's root is the root itself.
      if (!path.parts.empty()) path.parts.pop_back();
      continue;
    }
    path.parts.push_back(std::move(part));
  }
  return path;
}

std::optional<std::string> page_to_native(const DriveMap& drives, std::string_view text) {
  auto path = parse_page_path(text);
  if (!path) return std::nullopt;
  return drives.to_native(*path);
}

std::string page_native(const DriveMap& drives, std::string_view text) {
  auto native = page_to_native(drives, text);
  if (!native) throw Error(PAGE_PATH_MISSING);
  return *native;
}

WinPath page_win_path(const DriveMap& drives, std::string_view text) {
  auto path = parse_page_path(text);
  // Unlike page_native, this returns the WinPath itself, so the mapping of the drive is checked
  // here on its own.
  if (!path || !drives.folder(path->drive)) throw Error(PAGE_PATH_MISSING);
  return *path;
}

std::optional<std::string> native_to_page(const DriveMap& drives, const std::string& native) {
  auto found = drives.locate(native);
  if (!found) return std::nullopt;
  WinPath path{found->first, {}};
  for (auto& part : found->second) {
    // A component that cannot be written back unchanged makes the whole path none rather than a
    // lossy one.
    if (!text::is_valid_utf8(part) || part.find('\\') != std::string::npos) return std::nullopt;
    path.parts.push_back(std::move(part));
  }
  return path.wire();
}

}  // namespace zelto::files
