#include "core/program/app_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/program/data_dir.hpp"
#include "core/program/log_file.hpp"
#include "core/program/product.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "core/util/text.hpp"

namespace zelto::program {

namespace fs = std::filesystem;

void LogWriter::write(const fs::path& dir, std::string_view message, const rt::WallClock& clock) {
  const std::int64_t now = clock.unix_seconds_or_zero();
  std::lock_guard lock(mutex_);
  fs::path file = dir / APP_LOG_NAME;
  if (file != file_) {
    write_held(now);  // into the file the counts belong to
    recent_.clear();
    period_start_ = now;
    file_ = std::move(file);
    last_.clear();
    last_written_ = false;
    run_folding_ = false;
  } else if (now - period_start_ >= limits_.fold_seconds || now < period_start_) {
    end_period(now);
  }
  Recent* entry = find_recent(message);
  if (last_written_ && message == last_) {
    // A run that folds keeps folding (its count once a period) until another
    // message comes; below the burst a copy is an ordinary line.
    if (run_folding_ || past_burst(entry)) {
      run_folding_ = true;
      ++repeats_;
      if (now - written_at_ >= limits_.fold_seconds) write_count(now);
      return;
    }
  } else {
    write_count(now);
    run_folding_ = false;
    last_ = message;
    last_written_ = false;
    if (past_burst(entry)) {
      ++entry->folded;
      return;
    }
  }
  if (entry) {
    ++entry->lines;
  } else {
    remember(now, message);
  }
  write_line(now, message);
  last_written_ = true;
}

void LogWriter::flush(const rt::WallClock& clock) {
  std::lock_guard lock(mutex_);
  write_held(clock.unix_seconds_or_zero());
}

void LogWriter::write_count(std::int64_t now) {
  if (repeats_ == 0) return;
  const std::uint64_t n = std::exchange(repeats_, 0);
  write_line(now, "[app] last message repeated " + std::to_string(n) + (n == 1 ? " time" : " times"));
}

void LogWriter::write_folded(std::int64_t now, Recent& entry) {
  if (entry.folded == 0) return;
  const std::uint64_t n = std::exchange(entry.folded, 0);
  write_line(now, "[app] earlier message repeated " + std::to_string(n) + (n == 1 ? " time: " : " times: ") +
                      entry.message);
  // A count line came after it: the next copy of the last message is no repeat in a row.
  last_written_ = false;
  run_folding_ = false;
}

void LogWriter::write_held(std::int64_t now) {
  write_count(now);  // belongs to the line before the counts below
  for (Recent& r : recent_) write_folded(now, r);
}

void LogWriter::end_period(std::int64_t now) {
  // A run of repeats in a row keeps its own minute unless counts of the
  // period go out after it.
  if (std::any_of(recent_.begin(), recent_.end(), [](const Recent& r) { return r.folded > 0; })) write_held(now);
  recent_.clear();
  period_start_ = now;
}

LogWriter::Recent* LogWriter::find_recent(std::string_view message) {
  for (Recent& r : recent_) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

bool LogWriter::past_burst(const Recent* entry) const { return entry && entry->lines >= limits_.burst_lines; }

void LogWriter::remember(std::int64_t now, std::string_view message) {
  if (recent_.size() >= std::max<std::size_t>(limits_.fold_lines, 1)) {
    write_folded(now, recent_.front());
    recent_.erase(recent_.begin());
  }
  recent_.push_back(Recent{std::string(message), 1, 0});
}

void LogWriter::write_line(std::int64_t now, std::string_view message) {
  std::string line = std::to_string(now);
  line += ' ';
  line += message;
  append_line(file_, line, limits_.max_bytes);
  written_at_ = now;
}

namespace {

// Never destroyed: detached threads may still log while the process exits.
const rt::RealWallClock& real_clock() {
  static const rt::RealWallClock& clock = *new rt::RealWallClock;
  return clock;
}

LogWriter& process_log() {
  static LogWriter& writer = [] () -> LogWriter& {
    LogWriter& w = *new LogWriter;
    // A count still held when the program ends goes into the file.
    std::atexit([] { process_log().flush(real_clock()); });
    return w;
  }();
  return writer;
}

}  // namespace

void app_log_in(const fs::path& dir, std::string_view message, const rt::WallClock& clock) {
  // Messages carry texts that peers chose (device names): one line each, always.
  const std::string safe = text::escape_controls(message);
  process_log().write(dir, safe, clock);
  stderr_line(safe);
}

void app_log(std::string_view message) { app_log_in(data_dir(), message, real_clock()); }

namespace {

[[noreturn]] void fail_read(int err) { throw Error("读取日志失败：" + os_error_text(err)); }

// The last `limit` bytes of the file (all of it when shorter); the error
// number when it cannot be read.
int read_tail(const fs::path& path, std::size_t limit, std::string& data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A FIFO in the log's place would never end the read.
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    // Skip what cannot reach the tail instead of reading a long log whole.
    ::lseek(fd, st.st_size - static_cast<off_t>(limit), SEEK_SET);
  }
  int err = read_all(fd, data, limit);
  ::close(fd);
  return err;
}

}  // namespace

std::string diagnostics_text_in(const fs::path& dir) {
  fs::path path = dir / APP_LOG_NAME;
  std::string tail;
  if (int err = read_tail(path, DIAGNOSTICS_TAIL_BYTES, tail)) fail_read(err);
  if (tail.size() < DIAGNOSTICS_TAIL_BYTES) {
    // Just rotated: the older file's end comes first.
    std::string older;
    if (read_tail(dir / APP_LOG_OLD_NAME, DIAGNOSTICS_TAIL_BYTES - tail.size(), older) == 0) tail.insert(0, older);
  }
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

}  // namespace zelto::program
