#pragma once
// Copying and moving items into a folder: the rules the file-system service
// and the file manager's paste share. Links are copied as links, every item
// is created exclusively (nothing existing is replaced), a target inside a
// source is refused by the names given and by the folders they resolve to,
// and a moved source that has to be copied is removed afterwards with its
// links removed as links, never followed.
#include <vector>

#include "core/files/disk.hpp"
#include "core/files/winpath.hpp"

namespace zelto::files {

// For each source in order: its name is its last component ("路径无效" when
// it has none); `dir` equal to it or below it fails with "不能放进它自己里面".
// A move into the source's own folder is skipped; else it is renamed to the
// first free name of `dir`, and when that fails (another volume) copied and
// then removed. A copy goes to the first free name. A failed copy fails with
// "<name>：<io_error_text>", a failed removal with its io_error_text. Sources
// done before a failure stay done. Throws zelto::Error.
void paste_items(const Disk& disk, const std::vector<WinPath>& sources, const WinPath& dir, bool move);

// True when `dir` is `source` or lies inside it, by the names given or by the
// folders they resolve to (so a link into the source counts too). The source
// itself is not followed: a link is copied as a link.
bool inside_source(const Disk& disk, const WinPath& source, const WinPath& dir);

}  // namespace zelto::files
