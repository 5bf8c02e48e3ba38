#include "core/files/paste.hpp"

#include <limits.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <system_error>

#include "core/files/tree_ops.hpp"
#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"

namespace zelto::files {
namespace {

// The resolved host path of a folder, links followed; none when it cannot be
// resolved.
std::optional<std::string> resolved(const std::string& native) {
  char buf[PATH_MAX];
  if (!::realpath(native.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool native_inside(const std::string& outer, const std::string& inner) {
  if (outer == "/") return true;
  return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// A name taken between its choice and its creation makes the copy or move
// choose again, this many times at most.
constexpr int NAME_ATTEMPTS = 100;

// Copies `source` into `dir` under a free name.
void copy_into(const Disk& disk, const WinPath& source, const WinPath& dir, const std::string& name) {
  std::string src = disk.native(source), folder = disk.native(dir);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    if (copy_tree(disk, src, folder, *unique_target(disk, dir, name).name())) return;
  }
  throw_errno(EEXIST);
}

// Renames `source` into `dir` under a free name, never replacing anything;
// false when the rename fails (across volumes, for one).
bool rename_into(const Disk& disk, const WinPath& source, const WinPath& dir, const std::string& name) {
  try {
    std::string src = disk.native(source);
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
      int e = disk.rename(src, disk.native(unique_target(disk, dir, name)), true);
      if (e != EEXIST) return e == 0;
    }
  } catch (const std::system_error&) {
  }
  return false;
}

}  // namespace

bool inside_source(const Disk& disk, const WinPath& source, const WinPath& dir) {
  if (source.contains(dir)) return true;
  if (source.is_root()) return false;
  auto dir_native = disk.drives().to_native(dir);
  auto parent_native = disk.drives().to_native(*source.parent());
  if (!dir_native || !parent_native) return false;
  auto real_dir = resolved(*dir_native);
  auto real_parent = resolved(*parent_native);
  if (!real_dir || !real_parent) return false;
  return native_inside(native_join(*real_parent, *source.name()), *real_dir);
}

void paste_items(const Disk& disk, const std::vector<WinPath>& sources, const WinPath& dir, bool move) {
  for (const auto& source : sources) {
    auto name = source.name();
    if (!name) throw Error("路径无效");
    if (inside_source(disk, source, dir)) throw Error("不能放进它自己里面");
    if (move) {
      if (*source.parent() == dir) continue;
      if (rename_into(disk, source, dir, *name)) continue;
    }
    try {
      copy_into(disk, source, dir, *name);
    } catch (const std::system_error& e) {
      throw Error(*name + "：" + io_error_text(e));
    }
    if (move) {
      try {
        remove_tree(disk, disk.native(source));
      } catch (const std::system_error& e) {
        throw Error(io_error_text(e));
      }
    }
  }
}

}  // namespace zelto::files
