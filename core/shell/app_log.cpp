#include "core/shell/app_log.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/shell/data_dir.hpp"
#include "core/shell/log_file.hpp"
#include "core/shell/product.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "core/util/text.hpp"

namespace zelto::shell {

namespace fs = std::filesystem;

void app_log_in(const fs::path& dir, std::string_view message, const rt::WallClock& clock) {
  // Messages carry texts that peers chose (device names): one line each, always.
  const std::string safe = text::escape_controls(message);
  std::string line = std::to_string(clock.unix_seconds_or_zero());
  line += ' ';
  line += safe;
  append_line(dir / APP_LOG_NAME, line);
  stderr_line(safe);
}

void app_log(std::string_view message) {
  // Never destroyed: detached threads may still log while the process exits.
  static const rt::RealWallClock& clock = *new rt::RealWallClock;
  app_log_in(data_dir(), message, clock);
}

namespace {

[[noreturn]] void fail_read(int err) { throw Error("读取日志失败：" + os_error_text(err)); }

// The last `limit` bytes of the file (all of it when shorter).
std::string read_tail(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_read(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    // Skip what cannot reach the tail instead of reading a long log whole.
    ::lseek(fd, st.st_size - static_cast<off_t>(limit), SEEK_SET);
  }
  std::string data;
  int err = read_all(fd, data, limit);
  ::close(fd);
  if (err != 0) fail_read(err);
  return data;
}

}  // namespace

std::string diagnostics_text_in(const fs::path& dir) {
  fs::path path = dir / APP_LOG_NAME;
  std::string tail = read_tail(path, DIAGNOSTICS_TAIL_BYTES);
  std::string report;
  report += PRODUCT_NAME;
  report += ' ';
  report += VERSION;
  report += " · ";
  report += OS_FAMILY;
  report += "\nlog: ";
  report += text::utf8_lossy(path.string());
  report += "\n\n";
  report += text::utf8_lossy(tail);
  return report;
}

std::string diagnostics_text() { return diagnostics_text_in(data_dir()); }

}  // namespace zelto::shell
