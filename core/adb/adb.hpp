#pragma once
// adb, the Android platform tool, as the phone flows use it: one run by an
// argument vector with its output collected, and the two listings they read
// ("devices" and "mdns services"). Nothing here keeps state but the stopper
// the runs are tied to; several runs may go on at once.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/child.hpp"

namespace zelto::adb {

// What one adb run gave: ok with its output, or an error text.
struct AdbResult {
  bool ok = false;
  std::string text;
};

// How long one adb run may take. A phone that stops answering (or an adb
// that hangs) ends its run there; the longest honest run, a pairing over
// Wi-Fi, takes seconds.
inline constexpr std::chrono::milliseconds ADB_RUN_LIMIT{std::chrono::seconds(60)};

// Ties every later adb run to `stop` (none: untied). The program ties them to
// the stopper its quit requests, which ends the runs under way (their process
// groups killed and reaped) and fails every later one at once.
void tie_adb_runs(std::shared_ptr<proc::Stopper> stop);

// Runs adb with the arguments and waits for its end, at most `limit` (then it
// is killed: "adb 运行超时，已停止"), or until the tied stopper is requested
// ("adb 已停止"). Standard input is /dev/null, or `input` when given. The text
// is standard output then standard error, each made valid UTF-8; untrimmed on
// exit status 0, trimmed otherwise. A start failure gives "无法运行 adb：" and
// the system's text.
AdbResult run_adb(const std::filesystem::path& adb, const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt,
                  std::chrono::milliseconds limit = ADB_RUN_LIMIT);

enum class AdbDeviceState { ready, unauthorized, other };

struct AdbDevice {
  std::string serial;
  AdbDeviceState state = AdbDeviceState::other;
  bool operator==(const AdbDevice&) const = default;
};

struct MdnsService {
  std::string name;
  std::string service_type;
  std::string address;  // host:port
  bool operator==(const MdnsService&) const = default;
};

// The pieces of a text between runs of white space.
std::vector<std::string> split_white(std::string_view text);

// adb's device list: the heading line skipped, one device per line of at least
// two tokens, in adb's order.
std::vector<AdbDevice> parse_device_list(std::string_view text);
// adb's mDNS service list: every line of at least three tokens whose third
// holds ":" (which leaves the heading out).
std::vector<MdnsService> parse_mdns_services(std::string_view text);

// "devices"; a failed run counts as an empty list.
std::vector<AdbDevice> list_adb_devices(const std::filesystem::path& adb);
// The serials of the ready devices, in adb's order.
std::vector<std::string> ready_serials(const std::filesystem::path& adb);
// "mdns services"; a failed run counts as an empty list.
std::vector<MdnsService> mdns_services(const std::filesystem::path& adb);

}  // namespace zelto::adb
