#pragma once
// adb, the Android platform tool, as the phone flows use it: one run by an
// argument vector with its output collected, and the two listings they read
// ("devices" and "mdns services"). Nothing here keeps state; several runs may
// go on at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::adb {

// What one adb run gave: ok with its output, or an error text.
struct AdbResult {
  bool ok = false;
  std::string text;
};

// Runs adb with the arguments and waits for its end (no time limit). Standard
// input is /dev/null, or `input` when given. The text is standard output then
// standard error, each made valid UTF-8; untrimmed on exit status 0, trimmed
// otherwise. A start failure gives "无法运行 adb：" and the system's text.
AdbResult run_adb(const std::filesystem::path& adb, const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt);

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
