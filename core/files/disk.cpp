/*
 * Wraps each POSIX file call in one pattern: ask the fault hook first and return its errno without
 * touching the disk, otherwise make the call, turn its result into 0 or errno and report the
 * answer through rt::heard. Injected faults therefore never count as an answer. UniqueFd owns the
 * descriptors opened here; the *_at variants work relative to a folder descriptor, while `full`
 * only names the path for the hook.
 */
#include "core/files/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/rt/silence.hpp"

namespace zelto::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Self-move is skipped; otherwise reset closes the old descriptor and the source is left at -1.
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  // -1 marks no descriptor, so the destructor's reset closes nothing after a release.
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string native_join(const std::string& folder, const std::string& name) {
  // One separator either way: "/a/" and "/a" joined with "b" both give "/a/b"; an empty folder
  // gives "/b".
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Disk::Disk(DriveMap drives, FaultHook faults) : drives_(std::move(drives)), faults_(std::move(faults)) {}

std::string Disk::native(const WinPath& path) const {
  auto n = drives_.to_native(path);
  // An unmapped drive becomes ENOENT, in line with the errno values the other calls return.
  if (!n) throw std::system_error(ENOENT, std::system_category());
  return *n;
}

namespace {

// A call that returned is an answer of the place it asked, whatever it says:
// whoever waits on this job counts its silence from here (rt::heard).
int answered(int e) {
  rt::heard();
  return e;
}

// Only rc 0 is success; errno is read right after the failed call, before rt::heard runs.
int result(int rc) { return answered(rc == 0 ? 0 : errno); }

}  // namespace

int Disk::stat(const std::string& path, struct stat& st) const {
  if (int e = fault(FsCall::stat, path)) return e;
  return result(::stat(path.c_str(), &st));
}

int Disk::lstat(const std::string& path, struct stat& st) const {
  if (int e = fault(FsCall::lstat, path)) return e;
  return result(::lstat(path.c_str(), &st));
}

int Disk::lstat_at(int dirfd, const std::string& name, const std::string& full, struct stat& st) const {
  if (int e = fault(FsCall::lstat, full)) return e;
  return result(::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
}

int Disk::open(const std::string& path, int flags, FsCall call, UniqueFd& out, mode_t mode) const {
  return open_at(AT_FDCWD, path, path, flags, call, out, mode);
}

int Disk::open_at(int dirfd, const std::string& name, const std::string& full, int flags, FsCall call,
                  UniqueFd& out, mode_t mode) const {
  if (int e = fault(call, full)) return e;
  // O_CLOEXEC is added to every open, whatever flags the caller passes.
  int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return answered(errno);
  out.reset(fd);
  return answered(0);
}

namespace {

int read_entries(DIR* dir, std::vector<DirEntry>& out, std::size_t limit) {
  // The limit counts kept entries; "." and ".." are skipped and do not use it up.
  while (out.size() < limit) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) break;
    rt::heard();  // a folder that lists slowly is listed
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    out.push_back(DirEntry{d->d_name, d->d_type});
  }
  return 0;
}

}  // namespace

int Disk::read_dir(const std::string& path, std::vector<DirEntry>& out, std::size_t limit) const {
  UniqueFd fd;
  if (int e = open(path, O_RDONLY | O_DIRECTORY, FsCall::open_dir, fd)) return e;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return errno;
  // On success the DIR owns the descriptor and closedir closes it, so UniqueFd must give it up; if
  // fdopendir fails, fd still owns it and closes it on return.
  fd.release();
  int e = read_entries(dir, out, limit);
  ::closedir(dir);
  return e;
}

int Disk::read_dir_fd(int dirfd, const std::string& full, std::vector<DirEntry>& out) const {
  if (int e = fault(FsCall::open_dir, full)) return e;
  // A duplicate is listed so that closedir closes only the copy and the caller's descriptor stays
  // open.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int e = errno;
    ::close(copy);
    return e;
  }
  ::rewinddir(dir);
  int e = read_entries(dir, out, SIZE_MAX);
  ::closedir(dir);
  return e;
}

int Disk::mkdir(const std::string& path, mode_t mode) const {
  return mkdir_at(AT_FDCWD, path, path, mode);
}

int Disk::mkdir_at(int dirfd, const std::string& name, const std::string& full, mode_t mode) const {
  if (int e = fault(FsCall::mkdir, full)) return e;
  return result(::mkdirat(dirfd, name.c_str(), mode));
}

int Disk::rename(const std::string& from, const std::string& to, bool no_replace) const {
  // The hook is asked with the source path only.
  if (int e = fault(FsCall::rename, from)) return e;
  if (!no_replace) return result(::rename(from.c_str(), to.c_str()));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return answered(0);
  int e = answered(errno);
  // Only EINVAL and ENOSYS fall back; any other renameat2 failure, EEXIST included, is returned as
  // it is.
  if (e != EINVAL && e != ENOSYS) return e;
  // File systems without RENAME_NOREPLACE: check, then rename. A folder moved
  // into itself also gives EINVAL, which the plain rename reports again.
  struct stat st;
  // lstat does not follow links, so a dangling symlink at `to` also counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return result(::rename(from.c_str(), to.c_str()));
}

int Disk::unlink_at(int dirfd, const std::string& name, const std::string& full, bool folder) const {
  if (int e = fault(folder ? FsCall::rmdir : FsCall::unlink, full)) return e;
  return result(::unlinkat(dirfd, name.c_str(), folder ? AT_REMOVEDIR : 0));
}

int Disk::symlink_at(const std::string& target, int dirfd, const std::string& name, const std::string& full) const {
  if (int e = fault(FsCall::symlink, full)) return e;
  return result(::symlinkat(target.c_str(), dirfd, name.c_str()));
}

int Disk::readlink(const std::string& path, std::string& out) const {
  if (int e = fault(FsCall::readlink, path)) return e;
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return answered(errno);
    rt::heard();
    // A result that fills the buffer may be cut short, so only n < size is taken as the whole
    // target; readlink writes no terminating NUL, so the length comes from n.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      out = std::move(buf);
      return 0;
    }
    // Sizes run 256, 512, ... up to 2 MiB: at exactly 1 MiB the test is false, so one more
    // doubling is tried before ENAMETOOLONG.
    if (buf.size() > (1u << 20)) return ENAMETOOLONG;
    buf.resize(buf.size() * 2);
  }
}

// Works on an open descriptor; `full` only feeds the hook.
int Disk::set_times(int fd, const std::string& full, const struct timespec times[2]) const {
  if (int e = fault(FsCall::set_times, full)) return e;
  return result(::futimens(fd, times));
}

int Disk::statvfs(const std::string& path, struct statvfs& out) const {
  if (int e = fault(FsCall::statvfs, path)) return e;
  return result(::statvfs(path.c_str(), &out));
}

}  // namespace zelto::files
