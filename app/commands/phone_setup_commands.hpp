#pragma once
// The phone over adb in the shell: the set-up flows (USB, Wi-Fi, command
// line), the service start from the settings page and the tray, the
// auto-start thread, the wake requests, and screen mirroring with the app's
// download QR code. The adb work itself is core/adb.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/ipc/call.hpp"

namespace zelto::app {

// Debian 12's own scrcpy (1.25) lacks the options mirroring passes.
inline constexpr std::string_view SCRCPY_NOT_FOUND =
    "找不到 scrcpy。请安装 scrcpy 2.1 或更新的版本（Debian 12 自带的 scrcpy 1.25 太旧），放到 PATH 中的文件夹，"
    "或在「文件 → 投屏」里指定 scrcpy";
inline constexpr std::string_view PHONE_NOT_CONNECTED = "手机还没连上";

// Fills the adb slots: usb_setup, start_phone_service_adb, adb_wake_thread,
// scrcpy_args, adb_pair_hint, tray_adb_thread, setup_adb_thread and
// usb_forwarding_thread (the auto-start).
void wire_phone_setup(App& app);
// Registers setup_wifi, setup_cancel, mirror and apk_qr.
void register_phone_setup_commands(App& app);

// A flow's surroundings: adb, its cancel flag, fresh pairing links of the
// engine, "setup" events, the app's timings.
adb::SetupFlow setup_flow(const std::shared_ptr<App>& app, const std::filesystem::path& adb,
                          adb::CancelFlag cancel);

// The Wi-Fi set-up: {"svg": the QR code} and its worker started, or the error.
ipc::Outcome setup_wifi(const std::shared_ptr<App>& app);
// Raises and removes the registered cancel flag, when there is one.
void setup_cancel(App& app);

// Mirrors the phone of a live session (the given one, else the first); its
// address, or the error text.
ipc::Outcome mirror(App& app, const std::optional<std::string>& peer, const std::optional<std::string>& preset);
// {"apk", "svg", "url"}: the manifest's download page (update::download_page),
// else the update endpoint. Waits for the manifest: run off the UI thread.
json::Value apk_qr(const update::Options& opts);

// The tray's start: the result in an information box.
void tray_service_start(App& app, const std::optional<std::string>& adb_path);

// One check of the auto-start: starts the service on ready devices not yet in
// `started` while a paired device is offline, auto_adb is on and no set-up
// flow is registered.
void autostart_check(App& app, std::vector<std::string>& started);
// Checks every autostart_period (the first after one period) until the quit
// closes App's holds or App is gone; App is held within a check only.
void service_autostart_worker(AppLink app, adb::AdbTimings timings);
// The quit's part: every adb run under way is ended (killed and reaped) and
// none starts after, and a set-up flow is cancelled, so that the holds on App
// of the auto-start's check and of the flows end (close_app_holds).
void end_phone_work(App& app);

}  // namespace zelto::app
