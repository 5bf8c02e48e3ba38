/*
 * Implements the service's file-system operations over a Disk object that returns errno values;
 * throw_errno turns these into std::system_error. copy_tree and remove_tree open the parent folder
 * once and then recurse through copy_item or remove_item. These create or delete each child
 * relative to a parent descriptor, while carrying the full path alongside it. Depth grows by one
 * per level and is capped by MAX_TREE_DEPTH. The internal TargetTaken exception marks only a name
 * clash at the top level. make_dirs climbs toward the root on ENOENT, and unique_target probes
 * numbered names until one is free.
 */
#include "core/files/tree_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/rt/silence.hpp"

namespace zelto::files {

void throw_errno(int e) { throw std::system_error(e, std::system_category()); }

// "/a/b" gives ("/a", "b"), "/a" gives ("/", "a"), "b" gives (".", "b"), and "/" gives ("/", "").
std::pair<std::string, std::string> split_native(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  return {folder, path.substr(slash + 1)};
}

namespace {

// O_NONBLOCK keeps an open from waiting for a FIFO's other end; O_NOCTTY keeps a terminal device
// from becoming the controlling terminal.
constexpr int CONTENT_FLAGS = O_NONBLOCK | O_NOCTTY;

void check_regular_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw_errno(EACCES);
}

}  // namespace

// The type is checked twice: stat before the open, so a FIFO or device is never opened, and fstat
// after it, because the path can change between the two calls.
UniqueFd open_regular(const Disk& disk, const std::string& path, int access) {
  struct stat st;
  if (int e = disk.stat(path, st)) throw_errno(e);
  if (!S_ISREG(st.st_mode)) throw_errno(EACCES);
  UniqueFd fd;
  FsCall call = access == O_RDONLY ? FsCall::open_read : FsCall::open_write;
  if (int e = disk.open(path, access | CONTENT_FLAGS, call, fd)) throw_errno(e);
  check_regular_fd(fd.get());
  return fd;
}

namespace {

// Thrown when the top-level target name is taken, so the caller can choose
// another; below the top the same condition is an ordinary failure.
struct TargetTaken {};

// Zero passes; EEXIST below the top, or any other code, becomes a system_error.
void create_check(int e, bool top) {
  if (e == EEXIST && top) throw TargetTaken{};
  if (e) throw_errno(e);
}

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A partial write advances the pointer: 300 bytes with a first write of 256 leaves 44 for
      // the next pass.
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    rt::heard();  // a slow disk that takes data is not a silent one
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void copy_file(const Disk& disk, const std::string& source, int target_dir, const std::string& name,
               const std::string& full, bool top) {
  UniqueFd in;
  // O_NOFOLLOW makes the open fail if the source became a link after copy_item's lstat.
  if (int e = disk.open(source, O_RDONLY | O_NOFOLLOW | CONTENT_FLAGS, FsCall::open_read, in)) throw_errno(e);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw_errno(EACCES);
  UniqueFd out;
  create_check(
      disk.open_at(target_dir, name, full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, FsCall::create, out, 0600), top);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      // EAGAIN is retried because the descriptor was opened with O_NONBLOCK.
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno(errno);
    }
    if (r == 0) break;
    rt::heard();
    write_all(out.get(), buf.data(), static_cast<std::size_t>(r));
  }
  // Set-id bits are not carried over to a copy.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw_errno(errno);
  // Access time first, modification time second, both from the source's fstat.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (int e = disk.set_times(out.get(), full, times)) throw_errno(e);
}

void copy_item(const Disk& disk, const std::string& source, int target_dir, const std::string& name,
               const std::string& full, int depth, bool top) {
  // The top item is depth 0, so the 1025th level below it fails.
  if (depth > MAX_TREE_DEPTH) throw_errno(ELOOP);
  struct stat st;
  if (int e = disk.lstat(source, st)) throw_errno(e);
  if (S_ISLNK(st.st_mode)) {
    std::string link;
    if (int e = disk.readlink(source, link)) throw_errno(e);
    // The link's text is copied unchanged and never resolved.
    create_check(disk.symlink_at(link, target_dir, name, full), top);
  } else if (S_ISDIR(st.st_mode)) {
    create_check(disk.mkdir_at(target_dir, name, full), top);
    UniqueFd dir;
    // The new folder is opened by descriptor without following links, so its children are created
    // inside the folder just made.
    if (int e = disk.open_at(target_dir, name, full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, FsCall::open_dir, dir)) {
      throw_errno(e);
    }
    std::vector<DirEntry> entries;
    if (int e = disk.read_dir(source, entries)) throw_errno(e);
    for (const auto& entry : entries) {
      copy_item(disk, native_join(source, entry.name), dir.get(), entry.name, native_join(full, entry.name),
                depth + 1, false);
    }
  } else if (S_ISREG(st.st_mode)) {
    copy_file(disk, source, target_dir, name, full, top);
  } else if (top) {
    throw_errno(EACCES);
  }
}

void remove_item(const Disk& disk, int parent, const std::string& name, const std::string& full, int depth) {
  if (depth > MAX_TREE_DEPTH) throw_errno(ELOOP);
  struct stat st;
  if (int e = disk.lstat_at(parent, name, full, st)) throw_errno(e);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir;
    if (int e = disk.open_at(parent, name, full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, FsCall::open_dir, dir)) {
      throw_errno(e);
    }
    std::vector<DirEntry> entries;
    if (int e = disk.read_dir_fd(dir.get(), full, entries)) throw_errno(e);
    for (const auto& entry : entries) {
      remove_item(disk, dir.get(), entry.name, native_join(full, entry.name), depth + 1);
    }
  }
  // Runs after a folder's children are gone; the last argument asks for folder removal, while a
  // link or file is removed as an entry.
  if (int e = disk.unlink_at(parent, name, full, S_ISDIR(st.st_mode))) throw_errno(e);
}

}  // namespace

bool copy_tree(const Disk& disk, const std::string& source, const std::string& target_folder,
               const std::string& target_name) {
  UniqueFd folder;
  if (int e = disk.open(target_folder, O_RDONLY | O_DIRECTORY, FsCall::open_dir, folder)) throw_errno(e);
  try {
    copy_item(disk, source, folder.get(), target_name, native_join(target_folder, target_name), 0, true);
  } catch (const TargetTaken&) {
    return false;
  }
  return true;
}

void remove_tree(const Disk& disk, const std::string& path) {
  auto [folder_path, name] = split_native(path);
  UniqueFd folder;
  if (int e = disk.open(folder_path, O_RDONLY | O_DIRECTORY, FsCall::open_dir, folder)) throw_errno(e);
  remove_item(disk, folder.get(), name, path, 0);
}

namespace {

// `last` is true only for the requested folder: EEXIST there is an error, while for a parent it is
// accepted when stat (links followed) shows a folder.
int make_dirs_rc(const Disk& disk, const std::string& path, bool last) {
  int e = disk.mkdir(path);
  if (e == 0) return 0;
  if (e == ENOENT) {
    auto [parent, name] = split_native(path);
    // Ends the climb at the root: "/" splits to ("/", ""), so parent equals path.
    if (parent == path) return e;
    if (int pe = make_dirs_rc(disk, parent, false)) return pe;
    // For /x/y/z with /x missing: z fails with ENOENT, the parents /x and then /x/y are created,
    // and z is retried once.
    e = disk.mkdir(path);
    if (e == 0) return 0;
  }
  struct stat st;
  if (!last && e == EEXIST && disk.stat(path, st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

}  // namespace

void make_dirs(const Disk& disk, const std::string& path) {
  if (int e = make_dirs_rc(disk, path, true)) throw_errno(e);
}

WinPath unique_target(const Disk& disk, const WinPath& folder, const std::string& name) {
  auto free_at = [&](const WinPath& p) {
    struct stat st;
    return disk.lstat(disk.native(p), st) != 0;
  };
  WinPath candidate = folder.join(name);
  // Tries the name, then numbered_name with k = 1, 2, ... until lstat fails for the candidate.
  for (unsigned long long k = 1; !free_at(candidate); ++k) candidate = folder.join(numbered_name(name, k));
  return candidate;
}

}  // namespace zelto::files
