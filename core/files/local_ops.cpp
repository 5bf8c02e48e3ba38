/*
 * Carries out the file manager's operations on this PC's files. Each one maps its page path to a
 * host path through the disk's drive map and then works through the Disk seam. Disk calls report
 * errno values, which fail_io and io_error_text turn into Error, so the page always sees one kind
 * of error. Listing and walking use lstat, so a link is described as itself. walk_file_entries
 * stands apart: it only filters a phone's walk reply.
 */
#include "core/files/local_ops.hpp"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/files/page_path.hpp"
#include "core/files/paste.hpp"
#include "core/files/pcfs_listing.hpp"
#include "core/files/tree_ops.hpp"
#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::files {
namespace {

const char* const EXISTS = "已存在同名文件或文件夹";

[[noreturn]] void fail_io(int e) { throw Error(io_error_text(e)); }

// Depth-first, with each folder appended before its contents, so parents come before children in
// folders. The host path keeps the raw name while child uses the lossy UTF-8 form: with rel "a"
// and entry "b", child is "a/b".
void walk_folder_into(const Disk& disk, const std::string& folder, const std::string& rel, int depth,
                      std::vector<WalkedFile>& files, std::vector<std::string>& folders) {
  // A deeper tree (a bind-mount loop) is cut here like an unreadable folder.
  if (depth > MAX_TREE_DEPTH) return;
  std::vector<DirEntry> entries;
  if (disk.read_dir(folder, entries) != 0) return;
  for (const auto& entry : entries) {
    std::string full = native_join(folder, entry.name);
    struct stat st;
    if (disk.lstat(full, st) != 0) continue;
    std::string name = text::utf8_lossy(entry.name);
    std::string child = rel.empty() ? name : rel + "/" + name;
    // lstat does not follow links, so a link to a folder is not S_ISDIR and is recorded as a file,
    // never entered.
    if (!S_ISDIR(st.st_mode)) {
      files.push_back({full, child, static_cast<std::uint64_t>(st.st_size)});
    } else {
      folders.push_back(child);
      walk_folder_into(disk, full, child, depth + 1, files, folders);
    }
  }
}

}  // namespace

nlohmann::json local_list(const Disk& disk, const std::string& path) {
  std::string folder = page_native(disk.drives(), path);
  std::vector<DirEntry> entries;
  // Unlike in the walk, an unreadable folder here is an error the page shows.
  if (int e = disk.read_dir(folder, entries)) fail_io(e);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : entries) {
    struct stat st;
    if (disk.lstat(native_join(folder, entry.name), st) != 0) continue;
    out.push_back(to_json(list_item(entry.name, st)));
  }
  return {{"path", path}, {"entries", std::move(out)}};
}

void local_paste(const Disk& disk, const std::vector<std::string>& paths, const std::string& dir, bool mv) {
  WinPath target = page_win_path(disk.drives(), dir);
  std::vector<WinPath> sources;
  for (const auto& p : paths) sources.push_back(page_win_path(disk.drives(), p));
  paste_items(disk, sources, target, mv);
}

void local_rename(const Disk& disk, const std::string& path, const std::string& to) {
  WinPath from = page_win_path(disk.drives(), path);
  std::string src = disk.native(from);
  std::string dst = page_native(disk.drives(), to);
  struct stat st;
  // This check gives the page the same text as mkdir. The rename below is asked not to replace,
  // which also covers an item that appears between this check and the rename.
  if (disk.lstat(dst, st) == 0) throw Error(EXISTS);
  // A drive root would move the folder the drive stands for.
  if (from.is_root()) fail_io(EACCES);
  if (int e = disk.rename(src, dst, true)) fail_io(e);
}

void local_mkdir(const Disk& disk, const std::string& path) {
  std::string native = page_native(disk.drives(), path);
  struct stat st;
  if (disk.lstat(native, st) == 0) throw Error(EXISTS);
  try {
    make_dirs(disk, native);
  } catch (const std::system_error& e) {
    throw Error(io_error_text(e));
  }
}

WinPath unique_local_path(const Disk& disk, const WinPath& folder, const std::string& name) {
  return unique_target(disk, folder, name);
}

void local_walk(const Disk& disk, const std::string& root, const std::string& rel, std::vector<WalkedFile>& files,
                std::vector<std::string>& folders) {
  std::string folder = root;
  if (!rel.empty()) folder = native_join(root, rel);
  // Depth starts at 0 here, so the depth limit counts from the folder the walk starts in, not from
  // root.
  walk_folder_into(disk, folder, rel, 0, files, folders);
}

namespace {

// The value of `key` when it is a non-negative integer.
std::optional<std::uint64_t> non_negative(const nlohmann::json& entry, const char* key) {
  auto v = entry.find(key);
  if (v == entry.end()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Unsigned is checked first; -1 or a float such as 2.5 gives none, which leaves the field empty.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::vector<PhoneWalkFile> walk_file_entries(const nlohmann::json& entries) {
  std::vector<PhoneWalkFile> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto d = e.find("d");
    auto p = e.find("p");
    // An entry is dropped when d is missing, not a boolean, or true, or when p is not a string.
    if (d == e.end() || !d->is_boolean() || d->get<bool>() || p == e.end() || !p->is_string()) continue;
    PhoneWalkFile f{p->get<std::string>(), std::nullopt};
    f.s = non_negative(e, "s");
    f.m = non_negative(e, "m");
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zelto::files
