/*
 * Reads descriptors and regular files to their end. read_all drains an already open descriptor
 * into a string, optionally keeping only a tail, and reports failure as an errno value.
 * read_regular_file opens the path itself, checks with fstat what it found, then reads in a
 * bounded loop and throws Error for anything but a missing path.
 */
#include "core/util/read_all.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto {

// EINTR restarts the read; any other failure returns errno at once, leaving whatever was read so
// far in out.
int read_all(int fd, std::string& out, std::size_t keep_tail) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Trimming only past twice the tail keeps erases rare: with keep_tail 100, out grows to just
    // over 200 bytes, then drops back to the last 100. Earlier contents of out count toward the
    // tail.
    if (keep_tail != SIZE_MAX && out.size() > 2 * keep_tail) out.erase(0, out.size() - keep_tail);
  }
  if (out.size() > keep_tail) out.erase(0, out.size() - keep_tail);
  return 0;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fail = [&](const std::string& what) { return Error("read " + path.string() + ": " + what); };
  // O_NONBLOCK only keeps the open from waiting on a FIFO; it is cleared below once fstat shows a
  // regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    // O_NOFOLLOW reports a link in the last place as ELOOP.
    throw fail(errno == ELOOP ? std::string("not a regular file (a symbolic link)") : os_error_text(errno));
  }
  struct stat st {};
  std::string what;
  if (::fstat(fd, &st) != 0) {
    what = os_error_text(errno);
  } else if (S_ISDIR(st.st_mode)) {
    what = os_error_text(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    what = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    what = "larger than " + std::to_string(max_bytes) + " bytes";
  } else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    what = os_error_text(errno);
  }
  if (!what.empty()) {
    ::close(fd);
    throw fail(what);
  }
  std::string data;
  // A file that grows while it is read stays within the bound.
  const std::size_t room = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  int err = 0;
  char buf[65536];
  // Reading up to max_bytes + 1 tells an exact fit from an overflow: with max_bytes 10, a file
  // grown to 15 bytes stops at 11 and throws below.
  while (data.size() < room) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) throw fail(os_error_text(err));
  if (data.size() > max_bytes) throw fail("larger than " + std::to_string(max_bytes) + " bytes");
  return data;
}

}  // namespace zelto
