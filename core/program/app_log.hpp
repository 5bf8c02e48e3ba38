#pragma once
// The running log app.log in the data directory, and the diagnostics report
// built from its end.
//
// A line is the Unix time in whole seconds (0 for a clock before 1970), one
// blank, the message and a line feed, appended with a single write so lines of
// concurrent callers never mix. Every message is also echoed, without the time,
// on the standard error stream. Nothing is reported to the caller: a log that
// cannot be written loses the line, the echo still happens.
//
// The file is bounded: past 4 MiB it becomes app.log.1 (one older file is
// kept) and a new app.log begins. Floods fold, ordinary sequences do not: a
// message is written as a line up to 10 times a minute (a burst, as journald's
// rate limit lets through), and only its further copies are counted. A copy
// of the message just written is counted as "[app] last message repeated N
// times", written before the next different message, every minute while the
// repeats go on, and when the program ends. Copies that come back with others
// in between (a flood of two alternating lines) fold too, while the message is
// among the last few different ones of the current minute: the count goes into
// the file as "[app] earlier message repeated N times: <message>" once the
// minute is over (before the next line), when it leaves those few, and when
// the program ends. The echo on standard error is not folded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/clock.hpp"

namespace zelto::program {

struct LogLimits {
  // Size past which app.log is rotated.
  std::uint64_t max_bytes = 4u << 20;
  // While a message repeats, its count is written at least this often; the
  // period of the folding of messages apart.
  std::int64_t fold_seconds = 60;
  // How many different messages of the current period are remembered: their
  // lines are counted, and they fold when they come back apart (1: only
  // repeats in a row fold).
  std::size_t fold_lines = 8;
  // Lines of one message written in a period before its copies are counted
  // (1: from the first repeat on).
  std::uint64_t burst_lines = 10;
};

// Writes app.log lines (without the echo), folding repeats and rotating the
// file. Any thread.
class LogWriter {
 public:
  explicit LogWriter(LogLimits limits = {}) : limits_(limits) {}

  // Appends the message to app.log in `dir`, or counts it as a repeat.
  void write(const std::filesystem::path& dir, std::string_view message, const rt::WallClock& clock);
  // Writes the counts of repeats not written yet.
  void flush(const rt::WallClock& clock);

 private:
  // A message written in the current period and its later copies not written.
  struct Recent {
    std::string message;
    std::uint64_t lines = 1;  // written in this period
    std::uint64_t folded = 0;
  };

  void write_count(std::int64_t now);
  void write_folded(std::int64_t now, Recent& entry);
  // Writes every count not written yet.
  void write_held(std::int64_t now);
  // Writes what the period holds and starts a new one.
  void end_period(std::int64_t now);
  // The message's entry when it was written in this period.
  Recent* find_recent(std::string_view message);
  // Whether the entry's message is past its burst: its copies are counted.
  bool past_burst(const Recent* entry) const;
  // Remembers a message about to be written, forgetting the oldest beyond the limit.
  void remember(std::int64_t now, std::string_view message);
  void write_line(std::int64_t now, std::string_view message);

  const LogLimits limits_;
  std::mutex mutex_;
  std::filesystem::path file_;   // the app.log of the last message
  std::string last_;             // the last message written or counted
  bool last_written_ = false;    // `last_` went into the file (its copies fold in a row)
  bool run_folding_ = false;     // copies of `last_` in a row are counted, past the burst
  std::uint64_t repeats_ = 0;    // repeats of `last_` not written yet
  std::int64_t written_at_ = 0;  // when `last_` or its count was last written
  std::vector<Recent> recent_;   // oldest first
  std::int64_t period_start_ = 0;
};

// Where a component sends its log lines; app_log unless a test injects one.
using LogFn = std::function<void(std::string_view message)>;

inline constexpr const char* APP_LOG_NAME = "app.log";
inline constexpr const char* APP_LOG_OLD_NAME = "app.log.1";
inline constexpr std::size_t DIAGNOSTICS_TAIL_BYTES = 65536;

// Appends to app.log in `dir` and echoes the message on standard error.
void app_log_in(const std::filesystem::path& dir, std::string_view message, const rt::WallClock& clock);
// The process-wide form: the current data directory and the real clock.
void app_log(std::string_view message);

// The report the management page copies: "Zelto 0.6.14 · linux", a line feed,
// "log: " and the path of app.log, two line feeds, and the last 65,536 bytes of
// the log (the end of app.log.1 first when app.log is shorter) with every
// invalid UTF-8 sequence replaced. Throws zelto::Error
// "读取日志失败：<system error>" when app.log cannot be read.
std::string diagnostics_text_in(const std::filesystem::path& dir);
std::string diagnostics_text();

}  // namespace zelto::program
