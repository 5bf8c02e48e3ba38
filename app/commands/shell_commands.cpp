#include "app/commands/shell_commands.hpp"

#include <unistd.h>

#include "app/commands/settings_commands.hpp"
#include "app/desktop/notifications.hpp"
#include "app/desktop/pause.hpp"
#include "app/files/file_desk.hpp"
#include "app/files/jobs.hpp"
#include "app/files/send_paths.hpp"
#include "app/files/send_files.hpp"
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
// not answer never holds up the folder the phone's files are written to. The
// jobs hold the folder's name and the opener's call, never App.
net::awaitable<void> show_receive_folder(std::string folder, rt::Place at,
                                         std::function<void(std::string)> reveal) {
  auto make = [folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw Error(os_error_text(ec));
  };
  co_await rt::run_outside(at, std::move(make));
  const rt::Place manager = rt::places::file_manager();
  auto show = [reveal = std::move(reveal), folder] { reveal(folder); };
  co_await rt::run_outside(manager, std::move(show));
}

// What showing the receive folder needs of App, taken on the asking side.
net::awaitable<void> show_receive_folder_of(App& app) {
  const std::string folder = receive_dir(get_settings(*app.engine)).string();
  std::function<void(std::string)> reveal = app.services.reveal_in_file_manager.function();
  if (!reveal) reveal = [link = AppLink(app)](std::string path) {
    link.run([&](App& a) { a.services.reveal_in_file_manager(path); });  // says it is not built
  };
  return show_receive_folder(folder, folder_place(app.files, folder), std::move(reveal));
}

// The tray's entry: its failure is a toast, since no page asked.
net::awaitable<void> show_receive_folder_from_tray(AppLink app, net::awaitable<void> show) {
  std::optional<std::string> failed;
  try {
    co_await std::move(show);
  } catch (const Error& e) {
    failed = e.what();
  }
  if (failed) app.run([&](App& a) { queue_toast_or_log(a, "无法打开接收文件夹", {*failed}); });
}

// A page's send of dropped files: host paths, as a window's drop gives them,
// with the same refusals as the file manager's.
net::awaitable<Outcome> send_paths_command(SendParts parts, files::DriveMap drives, rt::Place place,
                                           std::optional<std::string> peer, std::vector<std::string> paths) {
  std::optional<std::string> error;
  try {
    std::vector<std::string> native;
    for (const auto& p : paths) native.push_back(checked_host_path(drives, p));
    co_await send_paths(std::move(parts), std::move(place), std::move(peer), std::move(native));
  } catch (const boost::system::system_error& e) {
    if (e.code() == net::error::operation_aborted) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) co_return Outcome::error(*error);
  co_return Outcome();
}

// adb_start's run: what it needs of App is taken in one short step; the adb
// run itself holds none of it.
Outcome adb_start(const AppLink& link) {
  struct Asked {
    std::optional<std::string> adb_path;
    program::EnvLookup env;
    std::function<ServiceStart(std::filesystem::path)> start;
  };
  std::optional<Asked> asked = link.get([](App& a) {
    return Asked{get_settings(*a.engine).adb_path, a.env, a.services.start_phone_service_adb.function()};
  });
  if (!asked) return Outcome::error(std::string(QUITTING_TEXT));
  auto adb = adb::locate_adb(asked->adb_path, asked->env);
  if (!adb) return Outcome::error(std::string(adb::ADB_MISSING_HELP));
  if (!asked->start) return Outcome::error("`adb_start` is not built yet");
  ServiceStart started = asked->start(*adb);
  if (!started.ok) return Outcome::error(started.text);
  return Outcome(json::Value(started.text));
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
  App* a = &app;  // the UI thread's and the runtime's handlers: both stop before App goes
  const AppLink link(app);  // what runs on the outside pool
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
  d.sync("setup_usb", [a, self, link]() -> Outcome {
    auto adb = adb::find_adb(get_settings(*a->engine).adb_path, a->env);
    if (auto* error = std::get_if<std::string>(&adb)) return Outcome::error(*error);
    auto flag = renew_setup_cancel(*a);
    std::filesystem::path path = std::get<std::filesystem::path>(adb);
    if (!a->services.usb_setup) {
      a->services.usb_setup(self(), path, flag);  // reports the missing part once
      return {};
    }
    // The flow holds App for its run; the quit raises its flag and ends its adb runs.
    run_detached("usb setup", link,
                 [path, flag](App& live) { live.services.usb_setup(live.shared_from_this(), path, flag); });
    return {};
  });
  d.outside("adb_start", rt::places::program("adb"), [link]() -> Outcome { return adb_start(link); });
  d.async("stop_phone_service", [a](std::string id) { return stop_phone_service(a->engine, std::move(id)); });

  // ------------------------------------------------------------ sending, the job list
  d.sync("pick_and_send", [self](std::optional<std::string> peer) { pick_and_send(self(), std::move(peer)); });
  // Reading the files' sizes waits on the folder of the first.
  d.async("send_paths", [a](std::optional<std::string> peer, std::vector<std::string> paths) {
    const rt::Place first = folder_place(a->files, paths.empty() ? std::string("/") : paths.front());
    return send_paths_command(send_parts(*a), pc_drives(*a), first, std::move(peer), std::move(paths));
  });
  d.async("open_downloads", [a] { return show_receive_folder_of(*a); });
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
  d.outside("test_notification", rt::places::notifications(), [link] {
    // Handed to App's notification worker in one short step; the wait for
    // its answer holds none of App.
    auto answered = link.get([](App& live) { return post_test_notification(live); });
    if (!answered) return Outcome::error(std::string(QUITTING_TEXT));
    return answer(answered->get());
  });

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
  // Runs on the outside pool: it holds the opener for the call, never App.
  app.services.reveal_in_file_manager = [link = AppLink(app)](std::string path) {
    if (auto opener = link.get([](App& a) { return a.opener; })) (*opener)->open_in_file_manager(path);
  };
  app.services.show_receive_folder = [](std::shared_ptr<App> a) {
    rt::spawn(a->runtime.executor(), show_receive_folder_from_tray(AppLink(*a), show_receive_folder_of(*a)),
              "receive folder");
  };
}

std::function<void(Event)> engine_event_handler(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  return [weak](Event event) {
    if (auto a = weak.lock()) on_engine_event(a, std::move(event));
  };
}

}  // namespace zelto::app
