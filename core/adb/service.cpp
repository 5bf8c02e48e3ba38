/*
 * Drives the phone-side service through adb shell commands. A start first checks through dumpsys
 * that the app is installed, then grants a settings permission (its result ignored), then runs
 * daemon_command. On the device that command looks up the package path, exits 1 when there is
 * none, and otherwise launches the daemon detached in the background, so the shell returns at
 * once. start_service_with_pairing adds an optional adb reverse and the pairing link.
 * start_service_all skips the check and the grant and tries every ready device.
 */
#include "core/adb/service.hpp"

#include "core/util/text.hpp"

namespace zelto::adb {

namespace {

constexpr std::string_view VERSION_KEY = "versionName=";

std::vector<std::string> on_device(const std::string& serial, std::string command) {
  // The whole command is one argument to adb shell, so the device's shell runs it, pipes included.
  return {"-s", serial, "shell", std::move(command)};
}

void grant_permission(const std::filesystem::path& adb, const std::string& serial) {
  run_adb(adb, on_device(serial, "pm grant " + std::string(APP_PACKAGE) + " android.permission.WRITE_SECURE_SETTINGS"));
}

}  // namespace

std::string result_mark(const AdbResult& r) { return r.ok ? "ok" : text::debug_quoted(r.text); }

bool shows_version(std::string_view output) {
  std::size_t at = output.find(VERSION_KEY);
  if (at == std::string_view::npos) return false;
  std::string_view rest = output.substr(at + VERSION_KEY.size());
  // Only the text up to a second "versionName=" counts; e.g. "versionName=1.2" gives true, and
  // "versionName=\n" gives false.
  rest = rest.substr(0, rest.find(VERSION_KEY));
  return !split_white(rest).empty();
}

AdbResult check_app_installed(const std::filesystem::path& adb, const std::string& serial) {
  AdbResult r = run_adb(adb, on_device(serial, "dumpsys package " + std::string(APP_PACKAGE) + " | grep " +
                                                   std::string(VERSION_KEY)));
  // A failed adb run and a missing version both give NOT_INSTALLED, and adb's error text is
  // dropped.
  if (r.ok && shows_version(r.text)) return {true, {}};
  return {false, std::string(NOT_INSTALLED)};
}

std::string daemon_command(std::string_view argument) {
  return "p=$(pm path app.kelvornad | head -n1 | cut -d: -f2); [ -n \"$p\" ] || exit 1; CLASSPATH=$p nohup setsid "
         "app_process /system/bin --nice-name=kelvornad_daemon app.kelvornad.daemon.Main " +
         std::string(argument) + " </dev/null >/dev/null 2>&1 &";
}

std::string pair_argument(std::string_view link) { return "--pair '" + std::string(link) + "'"; }

std::string link_with_loopback(std::string_view link) {
  std::string out(link);
  std::size_t at = out.find("&p=");
  if (at != std::string::npos) out.replace(at, 3, ",127.0.0.1&p=");
  return out;
}

AdbResult start_service_with_pairing(const std::filesystem::path& adb, const std::string& serial, std::string link,
                                     bool reverse, const Progress& progress) {
  // pair_argument wraps the link in single quotes for the device shell, and a quote inside would
  // end that quoting. Such a link is refused before any adb run.
  if (link.find('\'') != std::string::npos) return {false, std::string(QUOTE_IN_LINK)};
  AdbResult installed = check_app_installed(adb, serial);
  if (!installed.ok) return installed;
  progress(std::string(STARTING_SERVICE));
  if (reverse) {
    const std::string port(REVERSE_PORT);
    // The link gains the loopback address only when the reverse forward succeeded. A failed
    // reverse is not an error, and the link stays as it was.
    if (run_adb(adb, {"-s", serial, "reverse", port, port}).ok) link = link_with_loopback(link);
  }
  grant_permission(adb, serial);
  AdbResult started = run_adb(adb, on_device(serial, daemon_command(pair_argument(link))));
  if (!started.ok) return started;
  return {true, {}};
}

AdbResult start_phone_service(const std::filesystem::path& adb, const std::string& serial) {
  AdbResult installed = check_app_installed(adb, serial);
  if (!installed.ok) return installed;
  grant_permission(adb, serial);
  AdbResult started = run_adb(adb, on_device(serial, daemon_command("")));
  if (!started.ok) return started;
  return {true, {}};
}

AdbResult start_service_all(const std::filesystem::path& adb) {
  std::vector<std::string> serials = ready_serials(adb);
  if (serials.empty()) return {false, std::string(NO_DEVICE)};
  std::string failures;
  for (const std::string& serial : serials) {
    // Unlike start_phone_service, there is no install check or permission grant here. Each failure
    // adds a line "serial: text", and the remaining devices are still tried.
    AdbResult r = run_adb(adb, on_device(serial, daemon_command("")));
    if (r.ok) continue;
    if (!failures.empty()) failures += '\n';
    failures += serial + ": " + r.text;
  }
  if (!failures.empty()) return {false, failures};
  return {true, "已在 " + std::to_string(serials.size()) + " 台设备上启动手机服务"};
}

}  // namespace zelto::adb
