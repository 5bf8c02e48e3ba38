#include "app/commands/shell_commands.hpp"

#include <thread>

#include <unistd.h>

#include "app/commands/settings_commands.hpp"
#include "app/desktop/notifications.hpp"
#include "app/desktop/pause.hpp"
#include "app/files/file_desk.hpp"
#include "app/files/jobs.hpp"
#include "app/files/send_paths.hpp"
#include "app/forwarder.hpp"
#include "app/qr_svg.hpp"
#include "app/state.hpp"
#include "core/adb/tool_paths.hpp"
#include "core/engine/receive.hpp"
#include "core/program/panic_log.hpp"
#include "core/rt/outside_places.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/os_error.hpp"
#include "core/update/self_update.hpp"

namespace zelto::app {

namespace {

using ipc::Outcome;

Outcome answer(const std::optional<std::string>& error) { return error ? Outcome::error(*error) : Outcome(); }

Outcome install_update(App& app, const std::string& version) {
  auto installed = update::install_update(version, update_options(app));
  if (!installed.ok()) return Outcome::error(installed.error);
  try {
    update::start_restart_waiter(::getpid(), installed.value->exe, update::restart_arguments(program::process_args()));
  } catch (const std::exception& e) {
    // The new version is in place and starts with the next launch.
    return Outcome::error(std::string("无法重新启动：") + e.what());
  }
  app.log("[update] installed " + version + ", restarting");
  app.desktop.ui->quit(0);
  return Outcome();
}

// The receive folder in the file manager, in two waits on the outside: the
// folder is made in its own place's share (it may lie on a network mount),
// then the file manager is asked in its own, so that a file manager that does
// not answer never holds up the folder the phone's files are written to.
net::awaitable<void> show_receive_folder(std::shared_ptr<App> app) {
  const std::string folder = receive_dir(get_settings(*app->engine)).string();
  const rt::Place at = folder_place(app->files, folder);
  auto make = [folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw Error(os_error_text(ec));
  };
  co_await rt::run_outside(at, std::move(make));
  const rt::Place manager = rt::places::file_manager();
  auto show = [app, folder] { app->services.reveal_in_file_manager(*app, folder); };
  co_await rt::run_outside(manager, std::move(show));
}

// The tray's entry: its failure is a toast, since no page asked.
net::awaitable<void> show_receive_folder_from_tray(std::shared_ptr<App> app) {
  std::optional<std::string> failed;
  try {
    co_await show_receive_folder(app);
  } catch (const Error& e) {
    failed = e.what();
  }
  if (failed) queue_toast_or_log(*app, "无法打开接收文件夹", {*failed});
}

net::awaitable<Outcome> stop_phone_service(std::shared_ptr<Engine> engine, std::string id) {
  std::optional<SessionSender> sender = session_sender(*engine, id);
  if (!sender) co_return Outcome::error("peer not connected");
  json::Value header{{"t", "service.stop"}};
  bool queued = co_await send_header(*sender, std::move(header));
  if (!queued) co_return Outcome::error("peer disconnected");
  co_return Outcome();
}

}  // namespace

void register_shell_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  auto self = [a] { return a->shared_from_this(); };

  // ------------------------------------------------------------ state, pairing, set-up
  d.sync("get_state", [a] { return state_snapshot(*a); });
  d.sync("unpair", [a](std::string id) -> Outcome {
    try {
      unpair_peer(*a->engine, id);
    } catch (const std::exception& e) {
      return Outcome::error(e.what());
    }
    return {};
  });
  d.sync("answer_pair", [a](std::uint64_t req, bool accept) {
    on_pair_answered(*a, req);
    answer_pair_request(*a->engine, req, accept);
  });
  d.sync("pairing_qr", [a] {
    std::string uri = pairing_uri(*a->engine);
    return json::Value{{"svg", qr_svg(uri)}, {"uri", uri}};
  });
  d.sync("setup_usb", [a, self]() -> Outcome {
    auto adb = adb::find_adb(get_settings(*a->engine).adb_path, a->env);
    if (auto* error = std::get_if<std::string>(&adb)) return Outcome::error(*error);
    auto flag = renew_setup_cancel(*a);
    auto app_ptr = self();
    std::filesystem::path path = std::get<std::filesystem::path>(adb);
    if (!a->services.usb_setup) {
      a->services.usb_setup(app_ptr, path, flag);  // reports the missing part once
      return {};
    }
    std::thread([app_ptr, path, flag] {
      program::run_thread_body("usb setup", [&] { app_ptr->services.usb_setup(app_ptr, path, flag); });
    }).detach();
    return {};
  });
  d.outside("adb_start", rt::places::program("adb"), [a, self]() -> Outcome {
    auto adb = adb::locate_adb(get_settings(*a->engine).adb_path, a->env);
    if (!adb) return Outcome::error(std::string(adb::ADB_MISSING_HELP));
    if (!a->services.start_phone_service_adb) return Outcome::error("`adb_start` is not built yet");
    ServiceStart started = a->services.start_phone_service_adb(self(), *adb);
    if (!started.ok) return Outcome::error(started.text);
    return Outcome(json::Value(started.text));
  });
  d.async("stop_phone_service", [a](std::string id) { return stop_phone_service(a->engine, std::move(id)); });

  // ------------------------------------------------------------ sending, the job list
  d.sync("pick_and_send", [self](std::optional<std::string> peer) { pick_and_send(self(), std::move(peer)); });
  // Reading the files' sizes waits on the folder of the first.
  auto first = [a](const std::optional<std::string>&, const std::vector<std::string>& paths) {
    return folder_place(a->files, paths.empty() ? std::string("/") : paths.front());
  };
  d.outside("send_paths", first, [a](std::optional<std::string> peer, std::vector<std::string> paths) -> Outcome {
    try {
      // Host paths, as a window's drop gives them; the same refusals as the file manager's.
      files::DriveMap drives = pc_drives(*a);
      std::vector<std::string> native;
      for (const auto& p : paths) native.push_back(checked_host_path(drives, p));
      enqueue_paths(*a, peer, native);
    } catch (const std::exception& e) {
      return Outcome::error(e.what());
    }
    return {};
  });
  d.async("open_downloads", [self] { return show_receive_folder(self()); });
  d.sync("queue_add", [self](ipc::Job job) { queue_add(self(), job); });
  d.sync("queue_cancel", [a](std::uint64_t qid) { queue_cancel(*a, qid); });
  d.sync("queue_clear", [a](std::optional<std::uint64_t> qid) { queue_clear(*a, qid); });
  d.sync("queue_state", [a] { return queue_items(*a); });

  // ------------------------------------------------------------ settings and pause
  d.sync("set_settings", [a](json::Value patch) { return answer(set_settings(*a, patch)); });
  d.sync("set_paused", [a](std::optional<std::uint64_t> minutes, bool paused) {
    a->services.set_paused(*a, paused, minutes);
  });
  d.sync("set_autostart", [a](bool on) { return answer(set_autostart(*a, on)); });
  d.sync("set_sendto", [a](bool on) { return answer(set_sendto(*a, on)); });
  d.sync("pick_scrcpy", [self] { pick_scrcpy(self()); });
  d.sync("pick_download_dir", [self] { pick_download_dir(self()); });
  d.sync("transfers_clear", [a] { transfers_clear(*a); });
  d.sync("set_alias", [a](std::string id, std::string alias) { return answer(set_alias(*a, id, alias)); });
  d.sync("set_hotkey", [a](std::string hotkey) { return answer(set_hotkey(*a, false, hotkey)); });
  d.sync("set_quick_hotkey", [a](std::string hotkey) { return answer(set_hotkey(*a, true, hotkey)); });
  d.sync("check_hotkey", [a](std::string hotkey) {
    std::optional<std::string> refused = check_hotkey(*a, hotkey);
    return refused ? json::Value(*refused) : json::Value(nullptr);
  });

  // ------------------------------------------------------------ notifications
  d.sync("notif_apps", [a] { return notif_apps(*a); });
  d.sync("set_app_muted", [a](std::string pkg, bool muted) { return answer(set_app_muted(*a, pkg, muted)); });
  d.outside("test_notification", rt::places::notifications(), [a] { return answer(test_notification(*a)); });

  // ------------------------------------------------------------ updates
  d.async("check_update", [a] {
    std::function<Outcome()> check = [opts = update_options(*a)]() -> Outcome {
      auto checked = update::check_update(opts);
      if (!checked.ok()) return Outcome::error(checked.error);
      return Outcome(*checked.value);
    };
    return run_update_check(a->updates, std::move(check));
  });
  d.async("install_update", [a](std::string version) {
    std::function<Outcome()> install = [a, version] { return install_update(*a, version); };
    return run_update_install(a->updates, std::move(install));
  });
  d.sync("open_releases", [a] { a->opener->open_url(update::api_base(a->env), nullptr); });
}

void wire_shell_services(App& app) {
  wire_notifications(app);
  if (!app.links) app.links = LinkGate::make(link_gate_options(app));
  app.services.set_paused = [](App& a, bool paused, std::optional<std::uint64_t> minutes) {
    set_paused(a, paused, minutes);
  };
  app.services.pick_and_send = [](App& a, std::optional<std::string> peer) {
    pick_and_send(a.shared_from_this(), std::move(peer));
  };
  app.services.reveal_in_file_manager = [](App& a, std::string path) { a.opener->open_in_file_manager(path); };
  app.services.show_receive_folder = [](std::shared_ptr<App> a) {
    rt::Executor ex = a->runtime.executor();
    rt::spawn(ex, show_receive_folder_from_tray(std::move(a)), "receive folder");
  };
}

std::function<void(Event)> engine_event_handler(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  return [weak](Event event) {
    if (auto a = weak.lock()) on_engine_event(a, std::move(event));
  };
}

}  // namespace zelto::app
