#pragma once
// The file manager's operations on the PC's own files. They act for the user
// at this PC: paths come from the pages (see page_path.hpp) and are taken as
// given, without the checks that guard a device's paths. Blocking; errors
// are zelto::Error with the text the page shows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/disk.hpp"
#include "core/files/winpath.hpp"

namespace zelto::files {

// {"path": the argument unchanged, "entries": [{n, d, s, m, h}]} in the
// folder's own order, each entry describing the item itself (a link to a
// folder has `d` false). Entries whose metadata cannot be read are skipped.
nlohmann::json local_list(const Disk& disk, const std::string& path);

// Copies (or with `mv` moves) the items into `dir` by the rules of
// paste_items.
void local_paste(const Disk& disk, const std::vector<std::string>& paths, const std::string& dir, bool mv);

// Renames `path` to the full path `to`. Anything at `to` fails with
// "已存在同名文件或文件夹", also when it appears meanwhile: the rename never
// replaces.
void local_rename(const Disk& disk, const std::string& path, const std::string& to);

// Creates the folder with its missing parents; "已存在同名文件或文件夹" when
// anything is there.
void local_mkdir(const Disk& disk, const std::string& path);

// The free name for `name` in `folder` by the " (k)" rule.
WinPath unique_local_path(const Disk& disk, const WinPath& folder, const std::string& name);

// One file found by local_walk.
struct WalkedFile {
  std::string path;  // host path
  std::string rel;   // relative to the walk's root, "/" between components, UTF-8
  std::uint64_t size = 0;

  bool operator==(const WalkedFile&) const = default;
};

// Appends the files and the sub-folders below `root` (a host folder) joined
// with `rel`: each folder's relative path before its contents; links, also
// to folders, count as files. A folder that cannot be read adds nothing, and
// entries whose metadata cannot be read are skipped.
void local_walk(const Disk& disk, const std::string& root, const std::string& rel, std::vector<WalkedFile>& files,
                std::vector<std::string>& folders);


// A file of a phone's walk reply: its relative path, and its size and
// modification time (`m`, when the phone gives one) when the reply gave a
// non-negative integer.
struct PhoneWalkFile {
  std::string p;
  std::optional<std::uint64_t> s;
  std::optional<std::uint64_t> m = std::nullopt;

  bool operator==(const PhoneWalkFile&) const = default;
};

// The entries with `d` exactly false and a string `p`, in order; anything
// else (folders, entries without `d` or `p`, values that are not objects)
// is passed over.
std::vector<PhoneWalkFile> walk_file_entries(const nlohmann::json& entries);

}  // namespace zelto::files
