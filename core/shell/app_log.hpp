#pragma once
// The running log app.log in the data directory, and the diagnostics report
// built from its end.
//
// A line is the Unix time in whole seconds (0 for a clock before 1970), one
// blank, the message and a line feed, appended with a single write so lines of
// concurrent callers never mix. Every message is also echoed, without the time,
// on the standard error stream. Nothing is reported to the caller: a log that
// cannot be written loses the line, the echo still happens.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/rt/clock.hpp"

namespace zelto::shell {

// Where a component sends its log lines; app_log unless a test injects one.
using LogFn = std::function<void(std::string_view message)>;

inline constexpr const char* APP_LOG_NAME = "app.log";
inline constexpr std::size_t DIAGNOSTICS_TAIL_BYTES = 65536;

// Appends to app.log in `dir` and echoes the message on standard error.
void app_log_in(const std::filesystem::path& dir, std::string_view message, const rt::WallClock& clock);
// The process-wide form: the current data directory and the real clock.
void app_log(std::string_view message);

// The report the management page copies: "Zelto 0.6.14 · linux", a line feed,
// "log: " and the path of app.log, two line feeds, and the last 65,536 bytes of
// app.log with every invalid UTF-8 sequence replaced. Throws zelto::Error
// "读取日志失败：<system error>" when the log cannot be read.
std::string diagnostics_text_in(const std::filesystem::path& dir);
std::string diagnostics_text();

}  // namespace zelto::shell
