#pragma once
// The panic log kelvornad.log: one entry per unexpected internal failure, from
// any thread, appended as "[panic] ", the description and a line feed. The
// description names the source location and, on the next line, the message.
// Nothing goes to the standard error stream once the hook is installed.
//
// A failure on the event-loop thread ends the program with status 101 after
// its entry is written (fatal_panic); a failure of a task or worker thread is
// recorded and only that task or thread ends (record_panic, and the runtime's
// spawn() reports through the hook). An exception that escapes a thread
// entirely reaches std::terminate, which ends the whole process in C++: the
// hook records it and exits with status 101.
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zelto::program {

inline constexpr const char* PANIC_LOG_NAME = "kelvornad.log";
inline constexpr int PANIC_EXIT_STATUS = 101;

// The panic log beside the executable; the bare name (the working folder) when
// the executable's path is unknown; and in the data directory when the
// executable's folder cannot be written (an install under /usr or /opt), where
// the entries would otherwise be lost.
std::filesystem::path panic_log_path(const std::optional<std::filesystem::path>& exe,
                                     const std::function<std::filesystem::path()>& data_dir_fn);

// "panicked at <file>:<line>:<column>:" and the message on the next line.
std::string panic_description(std::string_view message, const std::source_location& where);

// Appends "[panic] <description>\n" with a single write; failures are ignored.
void append_panic_entry(const std::filesystem::path& log, std::string_view description);

// Makes `log` the process's panic log: the runtime's panic reporter and
// std::terminate write there from now on. Call once, first thing in main.
void install_panic_hook(std::filesystem::path log);
// The installed panic log, if any.
std::optional<std::filesystem::path> installed_panic_log();

// Records a failure; the caller's thread or task ends it on its own.
void record_panic(std::string_view message, std::source_location where = std::source_location::current());
// Runs the body of a worker thread: an exception that escapes it is recorded
// as "[panic] <name>: <text>" and ends only that thread.
void run_thread_body(std::string_view name, const std::function<void()>& body);

// Runs `cleanup` when the program ends by a panic (fatal_panic, an uncaught
// exception), right before it exits: what the run made outside its data
// folder and must not leave behind. One at a time: a later call replaces it,
// an empty one clears it. It runs once, on the thread that ends the program.
void set_panic_cleanup(std::function<void()> cleanup);

// Records a failure of the event-loop thread and ends the program with status 101.
[[noreturn]] void fatal_panic(std::string_view message,
                              std::source_location where = std::source_location::current());

}  // namespace zelto::program
