/*
 * Writes a file through a sibling temporary file that is flushed to disk, renamed over the target,
 * and followed by a flush of the folder. Every failure before the rename closes the descriptor and
 * throws Error with the system's error text. The target is touched only by the rename itself.
 */
#include "core/json/atomic_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto::json {

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  // Example: "config.json" becomes "config.json.tmp", and "state" becomes "state.json.tmp".
  tmp.replace_extension("json.tmp");
  return tmp;
}

namespace {

[[noreturn]] void fail_write(const std::filesystem::path& tmp, int err) {
  throw Error("write " + tmp.string() + ": " + os_error_text(err));
}

void write_all(int fd, std::string_view data, const std::filesystem::path& tmp) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried. A partial write drops the bytes already written and loops
      // to send the rest.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_write(tmp, err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path tmp = temp_path_for(path);
  // O_NOFOLLOW refuses to write through a symbolic link at the temporary path. O_TRUNC discards
  // any leftover content from an earlier attempt.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail_write(tmp, errno);
  // An older temporary file may carry wider permissions than a secret allows.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    fail_write(tmp, err);
  }
  write_all(fd, content, tmp);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail_write(tmp, err);
  }
  // A failed close can still report a lost write, so it counts as a failure before the rename.
  if (::close(fd) != 0) fail_write(tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    throw Error("rename " + tmp.string() + " -> " + path.string() + ": " + os_error_text(err));
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Flushing the folder makes the rename durable. Any failure here is ignored, because the new
  // file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace zelto::json
