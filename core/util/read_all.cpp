#include "core/util/read_all.hpp"

#include <cerrno>

#include <unistd.h>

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

}  // namespace zelto
