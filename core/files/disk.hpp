#pragma once
// The PC's files as the file-system service sees them: the drive map, and one
// seam that every system call of the service passes. Tests inject errors
// through the seam (permission errors cannot be made with chmod as root).
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/drive_map.hpp"
#include "core/files/folder_place.hpp"

namespace zelto::files {

enum class FsCall {
  stat,       // metadata, links followed
  lstat,      // metadata of the entry itself
  open_dir,   // opening a folder for listing
  open_read,  // opening a file's contents for reading
  open_write, // opening an existing file for writing
  create,     // creating a new file
  mkdir,
  rename,
  unlink,
  rmdir,
  symlink,
  readlink,
  set_times,
  statvfs,
};

// Returns an errno value to make the call fail with, or 0 to let it run.
using FaultHook = std::function<int(FsCall call, const std::string& native_path)>;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One folder entry: the name's bytes and the entry's own type (DT_*).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};

// Every call returns 0 or an errno value; file descriptors are opened with
// O_CLOEXEC. `full` names the path for the seam where the call itself works
// relative to a folder descriptor. A call that returns, and each entry a
// listing reads, tells rt::heard() that the place answered: a job that lists,
// walks or copies slowly through this seam is never taken for a silent one.
class Disk {
 public:
  explicit Disk(DriveMap drives = DriveMap(), FaultHook faults = {});

  const DriveMap& drives() const { return drives_; }
  // Where work on a host path waits (FolderPlaces); the system's mounts
  // unless set_places named more.
  rt::Place place_of(const std::string& native) const { return places_->of(native); }
  void set_places(FolderPlaces places) { places_ = std::make_shared<const FolderPlaces>(std::move(places)); }
  const FolderPlaces& places() const { return *places_; }
  // The host path of a checked path; throws std::system_error "not found"
  // when its drive is not mapped (as Windows answers for a missing drive).
  std::string native(const WinPath& path) const;

  int stat(const std::string& path, struct stat& st) const;
  int lstat(const std::string& path, struct stat& st) const;
  int lstat_at(int dirfd, const std::string& name, const std::string& full, struct stat& st) const;

  int open(const std::string& path, int flags, FsCall call, UniqueFd& out, mode_t mode = 0) const;
  int open_at(int dirfd, const std::string& name, const std::string& full, int flags, FsCall call,
              UniqueFd& out, mode_t mode = 0) const;
  // Reads up to `limit` entries of a folder ("." and ".." left out). A read
  // error ends the listing as the system's end of folder would.
  int read_dir(const std::string& path, std::vector<DirEntry>& out, std::size_t limit = SIZE_MAX) const;
  int read_dir_fd(int dirfd, const std::string& full, std::vector<DirEntry>& out) const;

  int mkdir(const std::string& path, mode_t mode = 0777) const;
  int mkdir_at(int dirfd, const std::string& name, const std::string& full, mode_t mode = 0777) const;
  // rename(2), or with `no_replace` a rename that fails with EEXIST instead of
  // replacing an existing target.
  int rename(const std::string& from, const std::string& to, bool no_replace) const;
  int unlink_at(int dirfd, const std::string& name, const std::string& full, bool folder) const;
  int symlink_at(const std::string& target, int dirfd, const std::string& name, const std::string& full) const;
  int readlink(const std::string& path, std::string& out) const;
  int set_times(int fd, const std::string& full, const struct timespec times[2]) const;
  int statvfs(const std::string& path, struct statvfs& out) const;

 private:
  int fault(FsCall call, const std::string& path) const { return faults_ ? faults_(call, path) : 0; }

  DriveMap drives_;
  FaultHook faults_;
  std::shared_ptr<const FolderPlaces> places_ = std::make_shared<const FolderPlaces>();
};

// Joins a host folder and a name with one "/".
std::string native_join(const std::string& folder, const std::string& name);

}  // namespace zelto::files
