#pragma once
// The phone service's start over adb: the installed check, the daemon start
// command, the start with a pairing link that the set-up flows use, and the
// plain starts (one device, every ready device) of a phone already paired.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/adb/adb.hpp"

namespace zelto::adb {

inline constexpr std::string_view APP_PACKAGE = "app.kelvornad";
inline constexpr std::string_view NOT_INSTALLED = "手机上还没有安装 Zelto。请回到第 1 步扫码安装，再重试。";
inline constexpr std::string_view STARTING_SERVICE = "正在启动手机服务…";
inline constexpr std::string_view NO_DEVICE = "没有检测到手机。请用 USB 连接并允许 USB 调试，或使用无线配对。";
inline constexpr std::string_view QUOTE_IN_LINK = "配对链接含有单引号，不能传给手机";
// The engine's port, reversed to a phone on USB during the set-up flows.
inline constexpr std::string_view REVERSE_PORT = "tcp:53317";

// The text of a result for the "[setup-adb]" and "[wake]" lines: "ok", or the
// error in double quotes with backslash escapes.
std::string result_mark(const AdbResult& r);

// Whether the output of the installed check shows a version: "versionName="
// followed, before any later "versionName=", by something not blank.
bool shows_version(std::string_view output);
// Runs the installed check; the error NOT_INSTALLED when the app is missing
// (or adb gave no answer).
AdbResult check_app_installed(const std::filesystem::path& adb, const std::string& serial);

// The phone's shell command that starts the daemon; `argument` goes between
// the main class and the redirections (empty: two blanks there).
std::string daemon_command(std::string_view argument);
// "--pair '<link>'".
std::string pair_argument(std::string_view link);
// The link with 127.0.0.1 added to its host list: the first "&p=" becomes
// ",127.0.0.1&p=". Unchanged without one.
std::string link_with_loopback(std::string_view link);

using Progress = std::function<void(const std::string& text)>;

// The set-up flows' start: installed check, progress STARTING_SERVICE, the
// port reverse when `reverse` (the link then names 127.0.0.1 too, only when
// the reverse succeeded), the permission grant (result ignored) and the
// daemon with the link. A link holding "'" is refused before adb runs: it
// sits inside single quotes on the phone's shell.
AdbResult start_service_with_pairing(const std::filesystem::path& adb, const std::string& serial, std::string link,
                                     bool reverse, const Progress& progress);

// A paired phone's start on one device: installed check, grant (ignored),
// daemon without a link.
AdbResult start_phone_service(const std::filesystem::path& adb, const std::string& serial);

// The daemon without a link on every ready device: "已在 N 台设备上启动手机服务",
// or the "serial: error" lines of the devices that failed, or NO_DEVICE.
AdbResult start_service_all(const std::filesystem::path& adb);

}  // namespace zelto::adb
