#include "tests/support/tool_standin.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace zelto::test {

namespace fs = std::filesystem;

ToolStandIns::ToolStandIns() {
  for (const char* tool : {"adb", "scrcpy"}) fs::create_symlink(ZELTO_TOOL_STANDIN, dir_ / tool);
}

void ToolStandIns::set_rules(const nlohmann::json& rules, const std::string& tool) const {
  // Renamed into place: a run never reads half a file.
  const fs::path tmp = dir_ / (tool + ".rules.tmp");
  write_file(tmp, rules.dump());
  // The temporary file is in the same folder, so the rename replaces the rules in one step.
  fs::rename(tmp, dir_ / (tool + ".rules.json"));
}

std::vector<ToolStandIns::Run> ToolStandIns::runs(const std::string& tool) const {
  std::vector<Run> out;
  std::istringstream lines(read_file(dir_ / (tool + ".log")));
  for (std::string line; std::getline(lines, line);) {
    // Each log line is one JSON object written by one run.
    nlohmann::json j = nlohmann::json::parse(line);
    Run r;
    r.argv = j["argv"].get<std::vector<std::string>>();
    r.input = j["stdin"];
    // JSON object keys are strings, so each descriptor number is converted back to an int.
    for (auto& [fd, target] : j["fds"].items()) r.fds[std::stoi(fd)] = target;
    r.sigblk = j["sigblk"];
    r.sigign = j["sigign"];
    r.pid = j["pid"];
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Argv> ToolStandIns::argvs(const std::string& tool) const {
  std::vector<Argv> out;
  for (Run& r : runs(tool)) out.push_back(std::move(r.argv));
  return out;
}

bool ToolStandIns::wait_runs(std::size_t n, std::chrono::milliseconds limit, const std::string& tool) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Rereads the whole log every 10 ms; more runs than n also count as success.
  while (runs(tool).size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Argument order is out, code, err, which differs from the JSON's key order.
nlohmann::json answer(const Argv& argv, const std::string& out, int code, const std::string& err) {
  return {{"argv", argv}, {"out", out}, {"err", err}, {"code", code}};
}

std::string devices_output(const std::vector<std::pair<std::string, std::string>>& devices) {
  std::string out = "List of devices attached\n";
  for (const auto& [serial, state] : devices) out += serial + "\t" + state + "\n";
  // Ends with an empty line after the last device, as the listing format has it.
  return out + "\n";
}

std::string mdns_output(const std::vector<std::array<std::string, 3>>& services) {
  std::string out = "List of discovered mdns services\n";
  for (const auto& s : services) out += s[0] + "\t" + s[1] + "\t" + s[2] + "\n";
  return out;
}

Argv installed_check_argv(const std::string& serial) {
  return {"-s", serial, "shell", "dumpsys package app.kelvornad | grep versionName="};
}

Argv reverse_argv(const std::string& serial) { return {"-s", serial, "reverse", "tcp:53317", "tcp:53317"}; }

Argv grant_argv(const std::string& serial) {
  return {"-s", serial, "shell", "pm grant app.kelvornad android.permission.WRITE_SECURE_SETTINGS"};
}

Argv daemon_argv(const std::string& serial, const std::string& argument) {
  return {"-s", serial, "shell",
          "p=$(pm path app.kelvornad | head -n1 | cut -d: -f2); [ -n \"$p\" ] || exit 1; CLASSPATH=$p nohup setsid "
          "app_process /system/bin --nice-name=kelvornad_daemon app.kelvornad.daemon.Main " +
              argument + " </dev/null >/dev/null 2>&1 &"};
}

nlohmann::json app_installed(const std::string& serial) {
  // The matching run prints a versionName line with leading spaces and exits 0.
  return answer(installed_check_argv(serial), "    versionName=2.1.0\n");
}

// The same check answers with no output and exit status 1.
nlohmann::json app_missing(const std::string& serial) { return answer(installed_check_argv(serial), "", 1); }

}  // namespace zelto::test
