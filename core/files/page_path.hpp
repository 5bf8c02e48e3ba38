#pragma once
// Paths from the user's own pages. The pages speak wire paths
// ("C:\Users\me\a.txt") like the phones, but they act for the user at this
// PC: a path is read by the path model alone ("." dropped, ".." taken back
// lexically as Windows does) and mapped through the drive map, without the
// refusals that guard a device's paths, so a name such as "a:b.txt" or "CON"
// is an ordinary Linux name here.
#include <optional>
#include <string>
#include <string_view>

#include "core/files/drive_map.hpp"
#include "core/files/winpath.hpp"

namespace zelto::files {

// The text a page gets for a path that names no place of this PC.
inline constexpr const char* PAGE_PATH_MISSING = "找不到这个位置";

// A drive letter, a colon and a separator, then components split at both
// separators. None for a relative path (also "C:" alone), a network path or
// a path holding NUL.
std::optional<WinPath> parse_page_path(std::string_view text);

// The host path of a page path; none when it is not absolute or its drive is
// not mapped.
std::optional<std::string> page_to_native(const DriveMap& drives, std::string_view text);
// As page_to_native; throws zelto::Error "找不到这个位置" for none.
std::string page_native(const DriveMap& drives, std::string_view text);
// The parsed page path of a mapped drive; throws zelto::Error "找不到这个位置".
WinPath page_win_path(const DriveMap& drives, std::string_view text);

// The page path of a host path: its drive is the one whose folder is the
// longest prefix. None when it lies outside every drive or a component has
// no exact wire form (not UTF-8, or holding a backslash).
std::optional<std::string> native_to_page(const DriveMap& drives, const std::string& native);

}  // namespace zelto::files
