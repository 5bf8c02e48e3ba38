#pragma once
// Stand-ins for adb and scrcpy in a folder of their own: each test writes the
// answers (tests/support/stand_ins/tool_standin.cpp describes the rules) and
// reads back every run with its arguments, input and what it inherited.
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace zelto::test {

class ToolStandIns {
 public:
  // The folder holds "adb" and "scrcpy".
  ToolStandIns();

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path adb() const { return dir_ / "adb"; }
  std::filesystem::path scrcpy() const { return dir_ / "scrcpy"; }

  // Replaces the tool's rules.
  void set_rules(const nlohmann::json& rules, const std::string& tool = "adb") const;

  struct Run {
    std::vector<std::string> argv;  // without the program
    std::string input;              // standard input
    std::map<int, std::string> fds;  // descriptor -> target at the start
    std::string sigblk, sigign;
    int pid = 0;
  };
  std::vector<Run> runs(const std::string& tool = "adb") const;
  std::vector<std::vector<std::string>> argvs(const std::string& tool = "adb") const;
  // Waits until the tool has run at least `n` times.
  bool wait_runs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30),
                 const std::string& tool = "adb") const;

 private:
  TempDir dir_;
};

using Argv = std::vector<std::string>;

// One rule: these arguments answer with this output (and error text, status).
nlohmann::json answer(const Argv& argv, const std::string& out, int code = 0, const std::string& err = "");

// adb's listings: heading, "SERIAL\tSTATE" lines, blank line; heading, "NAME\tTYPE\tHOST:PORT" lines.
std::string devices_output(const std::vector<std::pair<std::string, std::string>>& devices);
std::string mdns_output(const std::vector<std::array<std::string, 3>>& services);

// What the phone flows give adb, spelled out here independently of the program.
Argv installed_check_argv(const std::string& serial);
Argv reverse_argv(const std::string& serial);
Argv grant_argv(const std::string& serial);
// The daemon start with this argument ("" or "--pair '<link>'").
Argv daemon_argv(const std::string& serial, const std::string& argument);

// The installed check answering a version, or nothing with status 1.
nlohmann::json app_installed(const std::string& serial);
nlohmann::json app_missing(const std::string& serial);

}  // namespace zelto::test
