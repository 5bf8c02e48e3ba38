#pragma once
// The shell's application state, `App`: one per process, made by the program
// entry, completed by the set-up step and reached by every command, handler
// and worker for the rest of the run. Handlers on the UI thread and tasks on
// the runtime may use it directly (both stop before it goes); outside jobs
// and threads of their own reach it only through an AppLink (app_link.hpp).
//
// The shell's own parts (desktop, runtime, services, dispatcher, bridge)
// exist from the program entry. The fields below "Set by the set-up step"
// are filled before any page, tray click or second launch can reach them;
// handles among them never change afterwards and are read without a lock.
// Every field that changes later has its own lock: take one at a time, for
// the read or update at hand only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app_link.hpp"
#include "app/desktop/hotkeys.hpp"
#include "app/desktop/link_gate.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/ipc/page_bridge.hpp"
#include "app/pair_prompts.hpp"
#include "app/quick/quick_paste.hpp"
#include "app/quick/win_v.hpp"
#include "app/services.hpp"
#include "app/updates.hpp"
#include "core/adb/setup_flows.hpp"
#include "core/proc/child.hpp"
#include "core/clip/clip_sync.hpp"
#include "core/clip/pause.hpp"
#include "core/clip/pause_timing.hpp"
#include "core/engine/engine.hpp"
#include "core/files/send_queue.hpp"
#include "core/json/reader.hpp"
#include "core/phone_files/file_jobs.hpp"
#include "core/ports/clipboard.hpp"
#include "core/program/app_log.hpp"
#include "core/program/process.hpp"
#include "core/rt/bounded_worker.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/guarded.hpp"
#include "core/rt/runtime.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/files.hpp"
#include "platform/hotspot.hpp"

namespace zelto::snippets {
class SnippetStore;
}
namespace zelto::cloud {
class CloudService;
}

namespace zelto::ai {
class AiStore;
}
namespace zelto::lan {
class AddressWatch;
}

namespace zelto::app {

class PageHost;
class AudioHost;
struct FileDesk;
class WindowPlaces;
struct LanPane;

// Durations of the shell, with the program's values; tests shorten them.
struct ShellTimings {
  // From a window's destruction to the memory trim and its log line.
  std::chrono::milliseconds trim_delay{2000};
  // A launch's --send waits for a connected device: one check per period.
  std::chrono::milliseconds send_wait_period{1000};
  unsigned send_wait_checks_first = 30;      // the program's own launch
  unsigned send_wait_checks_forwarded = 1;   // a second launch's arguments
};

// Bounds on what peers can make the shell do; tests lower them.
struct ShellLimits {
  // Notifications waiting to be shown; beyond it the oldest waiting one is
  // dropped. Read when the notifications are wired.
  std::size_t toast_queue = 32;
  // One call to the desktop's notification service gives up after this.
  std::chrono::milliseconds notify_call{5000};
  // At most one log line per period counts the dropped notifications.
  std::chrono::milliseconds toast_report_period{10000};
  // The phone's "open link" requests. Read when the shell is wired.
  LinkLimits links;
  // How often pairing requests bring the window back and reach the log.
  PairPromptLimits pair_prompts;
};

// How the set-up step starts the engine (tests: loopback, port 0, no dialer).
struct EngineStart {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 53317;
  bool start_dialer = true;
  // Lines for the standard error stream; empty: the real one.
  std::function<void(const std::string&)> diagnostics;
  // Starts the clipboard listener; empty: none (no display).
  ports::ClipboardStarter clipboard;
};

// One entry of the file manager's job list: one source path of a `Job`
// (the record the file-job worker keeps up to date).
using JobEntry = files::JobEntry;

struct App : std::enable_shared_from_this<App> {
  App(platform::Desktop desktop, rt::Runtime& runtime);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---------------------------------------------------------------- the shell
  platform::Desktop desktop;  // windows, tray, shortcuts, dialogs are null when headless
  rt::Runtime& runtime;
  Services services;
  std::shared_ptr<ipc::Dispatcher> dispatcher;
  std::shared_ptr<PageBridge> bridge;

  // What the shell reads of its process; tests inject their own.
  program::EnvLookup env = program::process_env();
  std::function<std::filesystem::path()> data_dir;  // program::data_dir when empty
  program::LogFn log_fn;                              // app_log when empty
  // Lines meant for the standard error stream only ("[setup-adb]", "[wake]");
  // program::stderr_line when empty.
  program::LogFn stderr_fn;
  // The clock pairing prompts are timed by, and how the count of requests not
  // logged one by one is scheduled for the end of its period (a timer on the
  // runtime when empty).
  std::shared_ptr<const rt::SteadyClock> steady_clock = std::make_shared<rt::RealSteadyClock>();
  std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> later;
  // The single-instance guard's private folder (holds the tray icon file).
  std::filesystem::path guard_dir;
  ShellTimings timings;
  ShellLimits limits;
  clip::PauseTimings pause_timings;
  // The names of the running programs (/proc/*/comm) when empty; tests list their own.
  std::function<std::vector<std::string>()> process_names;
  EngineStart engine_start;
  // Periods and limits of the phone set-up flows and the service auto-start.
  adb::AdbTimings adb_timings;
  // The gate of every hold on App by work that may outlive its asker (outside
  // jobs, threads of their own): see app_link.hpp. The quit closes it.
  std::shared_ptr<AppHolds> holds = std::make_shared<AppHolds>();
  // Requested at quit: ends the adb runs under way and fails every later one.
  std::shared_ptr<proc::Stopper> child_stop = std::make_shared<proc::Stopper>();

  // ---------------------------------------------------------------- set by the set-up step
  std::shared_ptr<Engine> engine;
  // The engine through the send queue's interface.
  std::shared_ptr<files::QueueEngine> queue_engine;
  std::shared_ptr<files::SendQueue> send_queue;
  // The snippets and the AI settings, opened before the engine starts.
  std::shared_ptr<snippets::SnippetStore> snippets;
  std::shared_ptr<ai::AiStore> ai;
  // The cloud relay's state, made on first use once the engine runs.
  rt::Guarded<std::shared_ptr<cloud::CloudService>> cloud;
  // The pause of clipboard sync (also held by `clip`).
  std::shared_ptr<clip::PauseState> pause = std::make_shared<clip::PauseState>();
  // The clip state: history, clipboard listener handle, last value seen.
  std::shared_ptr<clip::ClipSync> clip;

  rt::Guarded<std::vector<json::Value>> transfers;
  // Code pairing requests waiting for the user (oldest first, capped); each
  // leaves when it is answered or the engine reports its end.
  rt::Guarded<std::vector<json::Value>> pair_requests;
  // When pairing requests brought the main window back and reached the log.
  rt::Guarded<PairPrompts> pair_prompts;
  // (package name, app label) of the phone apps seen.
  rt::Guarded<std::vector<std::pair<std::string, std::string>>> notif_apps;
  // The id of the tray's check item "暂停同步" once the menu exists.
  rt::Guarded<std::optional<std::string>> pause_item;
  // The cancel flag of the running phone set-up flow; null when none.
  rt::Guarded<std::shared_ptr<std::atomic<bool>>> setup_cancel;
  // The running Wi-Fi pairing of the phone set-up; replaced by each new one.
  rt::Guarded<std::optional<adb::WifiPairing>> adb_pairing;
  // The file manager's job list, oldest first.
  rt::Guarded<std::deque<JobEntry>> jobs;
  // Transfer ids that belong to file-manager jobs.
  rt::Guarded<std::set<std::string>> job_ctl;
  // Whether the file-manager job worker runs.
  rt::Guarded<bool> workers;
  // The entry the worker runs, so that its cancel ends it at once.
  std::shared_ptr<files::RunningJob> running_job = std::make_shared<files::RunningJob>();
  std::atomic<std::uint64_t> next_qid{0};
  // The registered hotkeys, as accelerator texts given to the shortcut support.
  rt::Guarded<std::optional<std::string>> hotkey;
  rt::Guarded<std::optional<std::string>> quick_hotkey;
  // Why either is not registered, for the settings page.
  rt::Guarded<HotkeyRefusals> hotkey_refusals;

  // The file manager's desktop side (drive map, Trash, openers, staged
  // copies); set at program entry, none in tests that do without it.
  std::shared_ptr<FileDesk> files;
  // Folders to the file manager and links to the browser: this desktop's
  // opener unless a test sets its own.
  std::shared_ptr<platform::Opener> opener;

  // The page host (ZELTO_PAGE_HOST=1): the pages over HTTP for a browser.
  std::shared_ptr<PageHost> page_host;

  // Discovery of other PCs and the LAN scans; made with the commands.
  std::shared_ptr<LanPane> lan;
  // The mobile hotspot (none: its commands are not offered), and whether it
  // is on because hotspot_start turned it on.
  std::shared_ptr<platform::Hotspot> hotspot;
  std::atomic<bool> hotspot_started{false};

  // The quick panel's paste state (remembered window, paste lock, timings)
  // and the Win+V takeover's flags; their hooks are set by the wiring.
  std::shared_ptr<QuickPaste> quick = std::make_shared<QuickPaste>();
  std::shared_ptr<WinVState> win_v = std::make_shared<WinVState>();

  // Where the user left each window; made with the window handlers.
  std::shared_ptr<WindowPlaces> window_places;
  // Whether the close notice was shown in this run.
  std::atomic<bool> close_notice_shown{false};

  // The one thread that shows notifications, phone and own alike, from a
  // bounded queue (app/desktop/notifications.hpp); made by wire_notifications.
  std::shared_ptr<rt::BoundedWorker> toasts;
  // The phone's "open link" requests; made by the shell wiring unless a test
  // set its own.
  std::shared_ptr<LinkGate> links;
  // The threads of update checks and installs. Near the end, so that it goes
  // early: a running install ends before what it reports through.
  std::shared_ptr<UpdateHost> updates = std::make_shared<UpdateHost>();

  // The LAN addresses the last "state" event carried, and the watch that
  // tells the pages again when they change (started by the set-up step; it
  // goes early, as its thread emits).
  rt::Guarded<std::optional<std::vector<std::string>>> told_ips;
  std::shared_ptr<lan::AddressWatch> address_watch;

  // The audio devices and their watcher threads; made by register_audio_commands
  // unless a test set its own before. Declared last, so it goes first: its
  // threads end before the bridge they emit through.
  std::shared_ptr<AudioHost> audio;

  // ---------------------------------------------------------------- helpers
  void log(std::string_view message) const;
  // One line on the standard error stream (through stderr_fn when set).
  void stderr_line(std::string_view text) const;
  std::filesystem::path data_directory() const;
  // The program's entries in the desktop session (start at login, Send To,
  // the menu entry), for the running executable under `env`.
  std::shared_ptr<platform::DesktopEntries> desktop_entries() const;
  // Runs fn on the UI thread, after everything posted before it. Any thread.
  void post_ui(std::function<void()> fn) const { desktop.ui->post(std::move(fn)); }
  bool headless() const { return !desktop.windows; }
  // The native information box (one OK button); without a display the text
  // goes to the standard error stream. Any thread; never waits.
  void message_box(const std::string& title, const std::string& text) const;
  // Page events; any thread (see PageBridge).
  void emit(const std::string& event, const json::Value& payload) const { bridge->emit(event, payload); }
  void emit_to(const std::string& label, const std::string& event, const json::Value& payload) const {
    bridge->emit_to(label, event, payload);
  }
};

}  // namespace zelto::app
