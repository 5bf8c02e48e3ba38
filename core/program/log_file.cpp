#include "core/program/log_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto::program {

namespace {

// Only a regular file is written: the open neither waits for the reader of
// a FIFO in the log's place nor follows a link there.
int open_log(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  int flags = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = ::fcntl(fd, F_GETFL)) < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves a full log aside and opens its successor; the open descriptor of the
// full one is closed. Writers of other processes that reach the same full
// file wait for the lock and then find it gone from its name: they only
// reopen, so one rotation never moves the fresh file over the old one.
int rotate(const std::filesystem::path& file, int fd, const struct stat& held) {
  ::flock(fd, LOCK_EX);
  struct stat named {};
  if (::stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::rename(file.c_str(), rotated_log_path(file).c_str());
  }
  ::close(fd);  // releases the lock
  return open_log(file);
}

}  // namespace

std::filesystem::path rotated_log_path(const std::filesystem::path& file) {
  std::filesystem::path old = file;
  old += ".1";
  return old;
}

bool append_line(const std::filesystem::path& file, std::string_view line, std::uint64_t max_bytes) {
  int fd = open_log(file);
  if (fd < 0) return false;
  std::string text(line);
  text += '\n';
  struct stat st {};
  if (max_bytes > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + text.size() > max_bytes) {
    fd = rotate(file, fd, st);
    if (fd < 0) return false;
  }
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace zelto::program
