#pragma once
// The services that other parts of the program provide to the shell: each a
// slot that its owner fills when the program is wired (app/wiring.cpp). A slot
// that is still empty logs "[app] not built yet: <name>" the first time it is
// called in a run and does nothing (a result-giving slot gives its empty value:
// no error, nothing).
//
//   app.services.show_toast = [](std::string title, std::vector<std::string> lines) { ... };
//   app.services.set_paused(app, true, std::nullopt);
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/event.hpp"
#include "core/program/app_log.hpp"
#include "core/snippets/snippet.hpp"

namespace zelto::app {

struct App;

template <class Sig>
class Slot;

template <class R, class... A>
class Slot<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  Slot(std::string_view name, const program::LogFn& log) : name_(name), log_(&log) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  Slot& operator=(Fn fn) {
    fn_ = std::move(fn);
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  // A copy of the body, for a thread that must not reach App to call it.
  Fn function() const { return fn_; }
  std::string_view name() const { return name_; }

  R operator()(A... args) const {
    if (fn_) return fn_(std::forward<A>(args)...);
    if (!reported_.exchange(true)) {
      std::string line = "[app] not built yet: " + std::string(name_);
      if (*log_)
        (*log_)(line);
      else
        program::app_log(line);
    }
    if constexpr (!std::is_void_v<R>) return R{};
  }

 private:
  std::string_view name_;
  const program::LogFn* log_;
  Fn fn_;
  mutable std::atomic<bool> reported_{false};
};

// What merging a snippet from another PC did.
struct SnippetMerge {
  bool changed = false;               // the store took it
  std::optional<std::string> error;   // the store could not be written
  std::optional<Snippet> stored;      // what the store took, as it keeps it
};

// What starting the phone service over adb gave: the message, or the error.
struct ServiceStart {
  bool ok = false;
  std::string text;
};

struct Services {
  // Where empty slots report; app_log when empty.
  program::LogFn log;

  // Follows the foreground window for the quick panel; the body of a detached
  // thread that runs for the whole process.
  Slot<void()> window_tracker_thread{"window_tracker_thread", log};
  // Registers the toast identity; the set-up step runs it once per process.
  Slot<void()> register_notification_app{"register_notification_app", log};
  // Writes the program's menu entry (on the default data folder only); the
  // set-up step runs it once the start has succeeded.
  Slot<void()> write_menu_entry{"write_menu_entry", log};
  // Registers the empty staging state of the file manager.
  Slot<void(App&)> register_staged{"Staged", log};
  // Loads snippets.json from `folder` (data directory/snippets, created by
  // the set-up step) into the app; an error text ends the start.
  Slot<std::optional<std::string>(App&, const std::filesystem::path& folder)> open_snippet_store{
      "open_snippet_store", log};
  // Loads ai.json from the data directory; an error text ends the start.
  Slot<std::optional<std::string>(App&, const std::filesystem::path& data_dir)> open_ai_store{"open_ai_store",
                                                                                                log};
  // Arms or disarms the Win+V takeover hook.
  Slot<void(App&, bool on)> set_win_v_takeover{"set_win_v_takeover", log};
  // Registers the two hotkeys of the settings into App.hotkey and
  // App.quick_hotkey, each on its own; what is refused is kept in
  // App.hotkey_refusals and logged as "[hotkey] <text>". UI thread.
  Slot<void(App&)> register_hotkeys{"register_hotkeys", log};
  // Starts the cloud relay's channel (cloud_enabled).
  Slot<void(std::shared_ptr<App>)> start_relay{"start_relay", log};
  // Keeps the engine's port forwarded to phones on USB: starts the auto-start's
  // own thread (which holds App for one check at a time) and returns.
  Slot<void(std::shared_ptr<App>)> usb_forwarding_thread{"usb_forwarding_thread", log};
  // Shows the quick panel, or hides it when visible. UI thread.
  Slot<void(App&)> toggle_quick_panel{"toggle_quick_panel", log};
  // Hides the quick panel when it exists. UI thread. (Filled by the shell
  // with a plain hide of "quick" until the quick panel brings its own.)
  Slot<void(App&)> hide_quick_panel{"hide_quick_panel", log};
  // Pauses sync (minutes none: until resumed) or resumes it.
  Slot<void(App&, bool paused, std::optional<std::uint64_t> minutes)> set_paused{"set_paused", log};
  // Opens the send dialog for one device, or any (none). UI thread.
  Slot<void(App&, std::optional<std::string> peer)> pick_and_send{"pick_and_send", log};
  // Opens the folder in the file manager. Runs on the outside pool: it holds
  // nothing of App while it waits for the file manager.
  Slot<void(std::string path)> reveal_in_file_manager{"reveal_in_file_manager", log};
  // Makes the receive folder and shows it in the file manager, off the UI
  // thread; a failure is a toast. Any thread.
  Slot<void(std::shared_ptr<App>)> show_receive_folder{"show_receive_folder", log};
  // Starts the phone service over adb; a detached thread's body.
  Slot<void(std::shared_ptr<App>, std::optional<std::string> adb_path)> tray_adb_thread{"tray_adb_thread", log};
  // Sets up the phone of that adb serial (--setup-adb); a detached thread's body.
  Slot<void(std::shared_ptr<App>, std::string serial)> setup_adb_thread{"setup_adb_thread", log};
  // Puts an AI answer on the clipboard: last_hash becomes its hash, then it is
  // written. Not recorded, not sent.
  Slot<void(App&, const std::string& text)> write_clipboard_text{"write_clipboard_text", log};
  // After a local snippet change: uploads a fresh snippet snapshot for the
  // paired PCs through the relay, on a thread of its own; returns at once.
  Slot<void(App&)> spawn_snippet_upload{"spawn_snippet_upload", log};
  // Shows one desktop notification; an error text when it could not. May block:
  // callers run it on a thread of its own.
  Slot<std::optional<std::string>(std::string title, std::vector<std::string> lines)> show_toast{"show_toast", log};

  // Why a hotkey text cannot be a global hotkey (unknown to the shortcut
  // support, or a key the user types); none when it can.
  Slot<std::optional<std::string>(const std::string& text)> check_hotkey{"check_hotkey", log};
  // Puts a text on the PC clipboard as the program's own write.
  Slot<void(App&, std::string text)> copy_text{"copy_text", log};
  // Puts a text a phone sent (an SMS code) on the PC clipboard as the phone's
  // clip: recorded as from the phone, never sent back to it or elsewhere.
  Slot<void(App&, std::string text)> copy_phone_text{"copy_phone_text", log};
  // Every snippet record, tombstones included, oldest first.
  Slot<std::vector<Snippet>(App&)> list_snippets{"list_snippets", log};
  // Merges a snippet record that another PC sent.
  Slot<SnippetMerge(App&, const Snippet& snippet)> merge_remote_snippet{"merge_remote_snippet", log};
  // Uploads the snippet snapshot to the relay; a short thread's body.
  Slot<void(std::shared_ptr<App>)> upload_snippet_snapshot{"upload_snippet_snapshot", log};
  // The USB set-up flow: waits for a phone on USB, reports through "setup"
  // events, ends when done, failed or the flag is raised; a thread's body.
  Slot<void(std::shared_ptr<App>, std::filesystem::path adb, std::shared_ptr<std::atomic<bool>> cancel)> usb_setup{
      "usb_setup", log};
  // Starts the phone service on the devices adb sees. Blocking; runs on the
  // outside pool, without App.
  Slot<ServiceStart(std::filesystem::path adb)> start_phone_service_adb{"start_phone_service_adb", log};
  // Wakes the phone's service over adb at that address; a thread's body.
  Slot<void(std::shared_ptr<App>, std::string addr, std::optional<std::string> adb_path)> adb_wake_thread{
      "adb_wake_thread", log};
  // Starts scrcpy on that address with the quality preset and lets it run;
  // the error text when it cannot.
  Slot<std::optional<std::string>(const std::filesystem::path& scrcpy, const std::string& addr,
                                  const std::string& quality)>
      scrcpy_args{"scrcpy_args", log};
  // A wireless-debugging pairing hint for the running Wi-Fi set-up.
  Slot<void(App&, const ev::AdbPairHint& hint)> adb_pair_hint{"adb_pair_hint", log};
  // The file-manager job worker; started on the runtime by queue_add.
  Slot<void(std::shared_ptr<App>)> run_file_jobs{"run_file_jobs", log};
};

}  // namespace zelto::app
