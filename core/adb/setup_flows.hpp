#pragma once
// The set-up flows that bring a phone with the app to pairing itself with this
// PC: over USB, over Wi-Fi debugging after a QR code scan, and for one serial
// from the command line. Each runs on a thread of its own and reports through
// `emit` (the pages' "setup" event) or standard-error lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adb/service.hpp"
#include "core/rt/guarded.hpp"

namespace zelto::adb {

// Periods and limits of the flows and of the auto-start, with the program's
// values; tests shorten them.
struct AdbTimings {
  std::chrono::milliseconds usb_poll{1200};
  std::chrono::milliseconds wifi_poll{800};
  std::chrono::milliseconds discovery_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds autostart_period{5000};
};

// The Wi-Fi password is a pairing token that lives this long.
inline constexpr std::uint64_t WIFI_PASSWORD_LIFETIME_S = 1800;

inline constexpr std::string_view STAGE_PROGRESS = "progress";
inline constexpr std::string_view STAGE_WAITING = "waiting";
inline constexpr std::string_view STAGE_ERROR = "error";

inline constexpr std::string_view USB_WAITING = "等待手机通过 USB 连接…";
inline constexpr std::string_view USB_ALLOW = "请在手机上点「允许 USB 调试」";
inline constexpr std::string_view WIFI_FOUND = "已发现手机，正在配对…";
inline constexpr std::string_view WIFI_PAIRED = "配对成功，正在连接…";
inline constexpr std::string_view SERVICE_STARTED = "手机服务已启动，正在配对…";
inline constexpr std::string_view WIFI_NOT_FOUND = "等待超时：没有发现扫码的手机。请确认手机和电脑在同一网络。";
inline constexpr std::string_view WIFI_NOT_CONNECTED = "配对成功但无法连接手机，请确认「无线调试」仍处于开启状态。";
inline constexpr std::string_view CANCELLED = "已取消";

// The wireless-debugging ports a phone announced for the running pairing.
struct PairHint {
  std::optional<std::string> pair_addr;     // ip:pair port
  std::optional<std::string> connect_addr;  // ip:connect port
};
using SharedHint = std::shared_ptr<rt::Guarded<PairHint>>;

// The running Wi-Fi pairing: its service name and the hint for it.
struct WifiPairing {
  std::string service_name;
  SharedHint hint = std::make_shared<rt::Guarded<PairHint>>();
};

// Stores an announcement in the pairing's hint when `name` is its service
// name; false (nothing stored) otherwise.
bool take_pair_hint(const WifiPairing& pairing, const std::string& name, const std::string& ip,
                    std::uint16_t pair_port, std::optional<std::uint16_t> connect_port);

// "kelvornad-", the hexadecimal octets and "-" of each of the first four
// addresses that are IPv4, then six letters: random[i] mod 31 in
// "abcdefghjkmnpqrstuvwxyz23456789". `random` holds at least six bytes.
std::string wifi_service_name(const std::vector<std::string>& ipv4s, std::span<const std::uint8_t> random);
// "WIFI:T:ADB;S:<name>;P:<password>;;".
std::string wifi_qr_text(std::string_view service_name, std::string_view password);

// adb's pair output without its "Enter pairing code: " prompt.
std::string without_pair_prompt(std::string_view output);
// The host of "host:port": the text before the last ":" ("" without one).
std::string host_of(std::string_view address);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Emit = std::function<void(std::string_view stage, const std::string& text)>;

// What every flow that reports to the pages needs.
struct SetupFlow {
  std::filesystem::path adb;
  CancelFlag cancel;
  std::function<std::string()> fresh_link;  // a new pairing link (its token lives 300 s)
  Emit emit;
  AdbTimings timings;
};

// Waits for a USB phone (every usb_poll, reporting a changed status text) and
// starts the service with a pairing link on the first ready one, with the port
// reversed; ends after "waiting" or "error", or silently once cancelled.
void usb_setup_worker(const SetupFlow& flow);

// Finds the phone that scanned the QR code (the hint's pair address, else
// mDNS), pairs adb with it (the password on adb's standard input), connects
// and starts the service with a pairing link. A hint's connect address is
// used only when its host is the host just paired with. Nothing is emitted
// once the flow is cancelled.
void wifi_setup_worker(const SetupFlow& flow, const std::string& service_name, const std::string& password,
                       const SharedHint& hint);

// The command-line flow for one serial: progress and the final line
// "[setup-adb] <serial>: ok" (or the quoted error) go to `line`.
void cli_setup_worker(const std::variant<std::filesystem::path, std::string>& adb, const std::string& serial,
                      const std::function<std::string()>& fresh_link,
                      const std::function<void(const std::string&)>& line);

}  // namespace zelto::adb
