#include "core/util/read_all.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto {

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
    if (keep_tail != SIZE_MAX && out.size() > 2 * keep_tail) out.erase(0, out.size() - keep_tail);
  }
  if (out.size() > keep_tail) out.erase(0, out.size() - keep_tail);
  return 0;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fail = [&](int err) { return Error("read " + path.string() + ": " + os_error_text(err)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fail(errno);
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    throw fail(err);
  }
  std::string data;
  err = read_all(fd, data);
  ::close(fd);
  if (err != 0) throw fail(err);
  return data;
}

}  // namespace zelto
