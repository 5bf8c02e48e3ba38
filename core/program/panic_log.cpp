/*
 * Writes panics and uncaught exceptions as whole lines to a panic log, or to standard error until
 * install_panic_hook names that log. hook_path and panic_cleanup are shared and guarded by
 * hook_mutex. install_panic_hook also routes the runtime's panic lines here and replaces the
 * terminate handler. fatal_panic and on_terminate write their line, run the cleanup, and end the
 * process with PANIC_EXIT_STATUS.
 */
#include "core/program/panic_log.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>

#include <unistd.h>

#include "core/program/log_file.hpp"
#include "core/program/process.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::program {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
std::optional<fs::path> hook_path;
std::function<void()> panic_cleanup;  // under hook_mutex

// Runs the cleanup, once, on the way out of a panic.
void run_panic_cleanup() {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(hook_mutex);
    // The swap leaves panic_cleanup empty, so a second panic runs nothing. The call happens
    // outside the lock, because a cleanup that logs or sets a cleanup would otherwise block on
    // hook_mutex.
    cleanup.swap(panic_cleanup);
  }
  if (cleanup) cleanup();
}

// A panic line, written whole; before a hook exists it goes to standard error.
void write_panic_line(std::string_view line) {
  auto log = installed_panic_log();
  if (!log) {
    stderr_line(line);
    return;
  }
  append_line(*log, line);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    // Rethrowing is the only way to learn the exception's type. A std::exception gives its full
    // text; anything else gives a fixed phrase.
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return full_error_text(err);
  } catch (...) {
    return "unknown exception";
  }
}

std::string current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  return exception_text(e);
}

[[noreturn]] void on_terminate() {
  write_panic_line("[panic] uncaught exception, program ended:\n" + current_exception_text());
  run_panic_cleanup();
  // std::_Exit skips atexit handlers, such as the app log's final flush, and static destructors.
  std::_Exit(PANIC_EXIT_STATUS);
}

}  // namespace

fs::path panic_log_path(const std::optional<fs::path>& exe, const std::function<fs::path()>& data_dir_fn) {
  // With no executable folder, the bare name is used, relative to the working folder.
  if (!exe || !exe->has_parent_path()) return PANIC_LOG_NAME;
  fs::path folder = exe->parent_path();
  std::error_code ec;
  // A writable folder beside the executable wins; only otherwise is data_dir_fn called.
  if (fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0) return folder / PANIC_LOG_NAME;
  return data_dir_fn() / PANIC_LOG_NAME;
}

std::string panic_description(std::string_view message, const std::source_location& where) {
  std::string d = "panicked at ";
  d += where.file_name();
  d += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
  d += message;
  return d;
}

void append_panic_entry(const fs::path& log, std::string_view description) {
  append_line(log, "[panic] " + std::string(description));
}

void install_panic_hook(fs::path log) {
  {
    std::lock_guard lock(hook_mutex);
    hook_path = std::move(log);
  }
  // The runtime's lines already carry "[panic] " and the task's name.
  rt::set_panic_reporter([](std::string_view line) { write_panic_line(line); });
  std::set_terminate(on_terminate);
}

std::optional<fs::path> installed_panic_log() {
  std::lock_guard lock(hook_mutex);
  return hook_path;
}

void record_panic(std::string_view message, std::source_location where) {
  write_panic_line("[panic] " + panic_description(message, where));
}

void run_thread_body(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    write_panic_line("[panic] " + std::string(name) + ": " + exception_text(std::current_exception()));
  }
}

void set_panic_cleanup(std::function<void()> cleanup) {
  std::lock_guard lock(hook_mutex);
  panic_cleanup = std::move(cleanup);
}

void fatal_panic(std::string_view message, std::source_location where) {
  record_panic(message, where);
  run_panic_cleanup();
  std::_Exit(PANIC_EXIT_STATUS);
}

}  // namespace zelto::program
