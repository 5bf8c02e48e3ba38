/*
 * Runs adb as a child process and parses two of its listings. run_adb builds one command from the
 * tool path and arguments, ties it to the stopper set by tie_adb_runs, and turns the finished run
 * into an ok flag with text. list_adb_devices, ready_serials and mdns_services each run one fixed
 * command and feed its output through lines_of and split_white into the parsers. The only shared
 * state is the tied stopper, guarded by tied_mutex.
 */
#include "core/adb/adb.hpp"

#include <mutex>

#include "core/proc/child.hpp"
#include "core/util/text.hpp"

namespace zelto::adb {

namespace {

std::mutex tied_mutex;
// This function-local static exists from first use and is read and written only under tied_mutex.
std::shared_ptr<proc::Stopper>& tied_stopper() {
  static std::shared_ptr<proc::Stopper> stop;
  return stop;
}

}  // namespace

void tie_adb_runs(std::shared_ptr<proc::Stopper> stop) {
  std::lock_guard lock(tied_mutex);
  tied_stopper() = std::move(stop);
}

AdbResult run_adb(const std::filesystem::path& adb, const std::vector<std::string>& args,
                  const std::optional<std::string>& input, std::chrono::milliseconds limit) {
  proc::Command cmd;
  cmd.program = proc::program_of(adb);
  cmd.args = args;
  cmd.input = input;
  cmd.deadline = limit;
  {
    std::lock_guard lock(tied_mutex);
    // The stopper is taken under the lock, so a tie_adb_runs on another thread during this run
    // affects only later runs.
    cmd.stop = tied_stopper();
  }
  proc::Finished f;
  try {
    f = proc::run(cmd);
  } catch (const proc::StartError& e) {
    return {false, std::string("无法运行 adb：") + e.what()};
  }
  // stopped is checked before timed_out, so a run with both set reports the stop.
  if (f.stopped) return {false, "adb 已停止"};
  if (f.timed_out) return {false, "adb 运行超时，已停止"};
  std::string text = text::utf8_lossy(f.out) + text::utf8_lossy(f.err);
  if (f.exit_code == 0) return {true, std::move(text)};
  return {false, text::trim_white_space(text)};
}

std::vector<std::string> split_white(std::string_view text) {
  // Invalid bytes are replaced first so next_scalar always walks valid UTF-8. White space is
  // judged per scalar, so multibyte white space also splits. Example: "abc\tdevice" gives
  // {"abc","device"}, and empty or all-white text gives an empty vector.
  std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text);
  std::vector<std::string> pieces;
  std::string current;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t c = text::next_scalar(valid, pos);
    if (text::is_white_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(valid, start, pos - start);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

namespace {

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "<=" makes text that ends in a line feed yield a final empty line, and empty text yield one
  // empty line; e.g. "a\r\nb\n" gives {"a","b",""}.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<AdbDevice> parse_device_list(std::string_view text) {
  std::vector<AdbDevice> devices;
  auto lines = lines_of(text);
  // The loop starts at 1 to skip adb's heading. Empty lines have no tokens and fall to the size
  // check.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto tokens = split_white(lines[i]);
    if (tokens.size() < 2) continue;
    // Only "device" and "unauthorized" are told apart; any other state word, such as "offline",
    // becomes other.
    AdbDeviceState state = tokens[1] == "device"         ? AdbDeviceState::ready
                           : tokens[1] == "unauthorized" ? AdbDeviceState::unauthorized
                                                         : AdbDeviceState::other;
    devices.push_back({tokens[0], state});
  }
  return devices;
}

std::vector<MdnsService> parse_mdns_services(std::string_view text) {
  std::vector<MdnsService> services;
  for (std::string_view line : lines_of(text)) {
    auto tokens = split_white(line);
    if (tokens.size() < 3 || tokens[2].find(':') == std::string::npos) continue;
    services.push_back({tokens[0], tokens[1], tokens[2]});
  }
  return services;
}

std::vector<AdbDevice> list_adb_devices(const std::filesystem::path& adb) {
  AdbResult r = run_adb(adb, {"devices"});
  // A failed run gives the parser empty text and so no devices; to callers, an adb error looks the
  // same as having no devices.
  return parse_device_list(r.ok ? r.text : std::string());
}

std::vector<std::string> ready_serials(const std::filesystem::path& adb) {
  std::vector<std::string> serials;
  for (const AdbDevice& d : list_adb_devices(adb)) {
    if (d.state == AdbDeviceState::ready) serials.push_back(d.serial);
  }
  return serials;
}

std::vector<MdnsService> mdns_services(const std::filesystem::path& adb) {
  AdbResult r = run_adb(adb, {"mdns", "services"});
  return parse_mdns_services(r.ok ? r.text : std::string());
}

}  // namespace zelto::adb
