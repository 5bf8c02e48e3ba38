#pragma once
// File-system building blocks of the service: regular-file opening, tree copy
// and removal that never follow a link into a folder, folder creation with
// parents, and free target names. Failures throw std::system_error with the
// system's error code.
#include <string>

#include "core/files/disk.hpp"
#include "core/files/winpath.hpp"

namespace zelto::files {

// Trees deeper than this end a copy or a removal with ELOOP, so a bind-mount
// loop or a hostile tree cannot exhaust the stack or the descriptors.
inline constexpr int MAX_TREE_DEPTH = 1024;

[[noreturn]] void throw_errno(int e);

// Opens a regular file's contents (links followed) for O_RDONLY or O_WRONLY.
// Folders, devices, FIFOs and sockets are refused with EACCES without being
// opened; the type is checked again on the open descriptor. Never blocks on a
// FIFO and never takes a controlling terminal.
UniqueFd open_regular(const Disk& disk, const std::string& path, int access);

// Copies `source` to the new name `target_name` inside the folder
// `target_folder`. A symbolic link is copied as a link; a folder is copied
// entry by entry; a regular file with its contents, permission bits and
// times. Every item is created exclusively, so nothing existing is ever
// replaced. Returns false, having copied nothing, when `target_name` is taken.
// Special files inside a folder are skipped; a special file as the source is
// refused with EACCES. The first failure stops the copy and leaves what was
// copied.
bool copy_tree(const Disk& disk, const std::string& source, const std::string& target_folder,
               const std::string& target_name);

// Removes the item at `path`: a folder with everything in it, anything else
// (a link included) as a file. Links inside are removed, never followed. The
// first failure stops the removal.
void remove_tree(const Disk& disk, const std::string& path);

// Creates the folder and every missing parent; a parent that exists as a
// folder (or a link to one) is fine. Fails with EEXIST when the folder itself
// exists.
void make_dirs(const Disk& disk, const std::string& path);

// The first free path for `name` in `folder`: the name itself, else the
// " (k)" names for k = 1, 2, ... An existing entry, a dangling link included,
// is taken; a failure to read the metadata counts as free.
WinPath unique_target(const Disk& disk, const WinPath& folder, const std::string& name);

// The folder part and the last name of a host path ("/a/b" -> "/a", "b").
std::pair<std::string, std::string> split_native(const std::string& path);

}  // namespace zelto::files
