/*
 * Appends a line and its line feed to a file, using one append-mode write per call.
 */
#include "core/shell/log_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zelto::shell {

bool append_line(const std::filesystem::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string text(line);
  text += '\n';
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // True only when the whole text went out in that one write; an interrupted write is retried, but
  // a short write is not continued.
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace zelto::shell
