#pragma once
// What a whole-program test needs around the program it starts: the built
// binary, a place of its own (data, runtime and home folders, so it never
// meets the machine's own instance or settings), and waiting on its output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zelto::test {

// The program under test: $ZELTO_BINARY when it is set (scripts/test runs the
// whole-program tests a second time against the release build), else the
// program built with the tests.
const char* program_binary();
// tools/testpeer, built beside the tests.
const char* testpeer_binary();

struct ProgramPlace {
  TempDir t;
  std::filesystem::path data = t / "data", run = t / "run", home = t / "home";

  // Creates the runtime folder (0700, as a login session's) and the home.
  ProgramPlace();

  // The program's environment: runtime folder, home and XDG folders inside
  // the place; `more` is added after them (and may replace them).
  std::vector<std::string> env(std::vector<std::string> more = {}) const;
  // The same without a display, for tests that must not reach any X server.
  std::vector<std::string> headless_env(std::vector<std::string> more = {}) const;
  // The single-instance guard folder inside the runtime folder.
  std::filesystem::path guard() const { return run / "app.kelvornad.desktop"; }
};

// Polls `pred` every 50 ms until it holds or `limit` has passed; the last
// answer is returned.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Whether `text` holds `line` as a whole line ending in a newline.
bool has_line(const std::string& text, const std::string& line);
// How many times it does.
std::size_t count_lines(const std::string& text, const std::string& line);

}  // namespace zelto::test
