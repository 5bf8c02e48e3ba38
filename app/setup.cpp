#include "app/setup.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/commands/lan_commands.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/desktop/tray.hpp"
#include "app/files/file_desk.hpp"
#include "app/files/staging.hpp"
#include "app/ipc/page_host.hpp"
#include "app/launch.hpp"
#include "app/pair_uri.hpp"
#include "app/start_engine.hpp"
#include "app/state.hpp"
#include "core/engine/network.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/program/data_dir.hpp"
#include "core/program/panic_log.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// Runs a slot's body on a detached thread of its own when the slot is
// filled; an empty slot reports itself once instead. The thread holds the
// body, never App: it may run for the whole process.
template <class Sig>
void start_detached(const char* name, const Slot<Sig>& slot) {
  if (!slot) return slot();
  std::thread([name, body = slot.function()] { program::run_thread_body(name, body); }).detach();
}

}  // namespace

std::optional<std::string> setup_app(const std::shared_ptr<App>& app, const std::vector<std::string>& args,
                                     const std::string& cwd) {
  App& a = *app;
  Services& s = a.services;

  // Threads and registrations that later parts own, and the staging clean-up.
  start_detached("window tracker", s.window_tracker_thread);
  static std::once_flag toast_registered;
  std::call_once(toast_registered, [&] { s.register_notification_app(); });
  s.register_staged(a);
  std::thread([dir = staging_dir(a.env)] {
    program::run_thread_body("staging clean-up", [&] { clean_staging(dir, fs::file_time_type::clock::now()); });
  }).detach();

  // Snippets.
  const fs::path data = a.data_directory();
  // Readable by the user alone, also when an earlier version made it wider.
  program::make_private_folder(data);
  program::protect_data_dir(data);
  std::error_code ec = program::make_private_folder(data / "snippets");
  if (ec) return "无法读取常用片段：" + error_text(ec);
  if (auto error = s.open_snippet_store(a, data / "snippets")) return error;

  // AI settings.
  fs::create_directories(data, ec);
  if (ec) return error_text(ec);
  if (auto error = s.open_ai_store(a, data)) return error;

  // The send queue (every entry back to queued, vanished files dropped, saved).
  a.send_queue = files::load_send_queue(data, files::SendQueueOptions{a.log_fn, nullptr});

  // The engine; this thread waits for it.
  StartOptions options;
  options.engine.data_dir = data;
  options.engine.bind_address = a.engine_start.bind_address;
  const std::uint16_t port = engine_port_from_env(a.env).value_or(a.engine_start.port);
  options.engine.port = port;
  options.engine.interfaces = interfaces_from_env(a.env);
  options.engine.start_dialer = a.engine_start.start_dialer;
  if (a.engine_start.diagnostics) options.engine.diagnostics = a.engine_start.diagnostics;
  options.queue = a.send_queue;
  if (a.files) {
    options.engine.drives = a.files->disk.drives();
    options.pcfs_host = a.files->host;
  }
  options.env = a.env;
  options.log = a.log_fn;
  options.on_event = engine_event_handler(app);
  options.start_clipboard = a.engine_start.clipboard;
  options.pause = a.pause;
  std::weak_ptr<App> weak = app;
  options.on_history_change = [weak] {
    if (auto live = weak.lock()) live->emit("clipHistory", json::Value::object());
  };
  Started started;
  try {
    started = start_engine(a.runtime, std::move(options));
  } catch (const PortUnavailable& e) {
    // The port's holder is a Zelto this launch did not find where it looked.
    if (zelto_answers_on(port))
      return "无法启动：" + unreachable_instance_text("端口 " + std::to_string(port) + " 上的 Zelto 不在实例文件夹 " +
                                                      a.guard_dir.string() + " 中，是另一个用户或另一个会话的吗？");
    return "无法启动：" + full_error_text(e) + "（端口 " + std::to_string(port) + " 是否被占用？）";
  } catch (const ConfigUnusable& e) {
    return "无法启动：配置文件无法使用：" + full_error_text(e);
  } catch (const std::exception& e) {
    return "无法启动：" + full_error_text(e);
  }

  // App is complete.
  a.engine = started.engine;
  a.queue_engine = started.queue_engine;
  a.clip = started.clip;
  if (a.env("ZELTO_PAGE_HOST") == std::optional<std::string>("1")) {
    a.page_host = PageHost::start(a.runtime.executor(), a.bridge);
    program::stderr_line("[page-host] " + a.page_host->url());
  }

  // Tray.
  if (auto error = build_tray(app)) return error;

  // Win+V takeover and hotkeys.
  s.set_win_v_takeover(a, get_settings(*a.engine).win_v_takeover);
  s.register_hotkeys(a);

  // The start is logged, and the pairing link printed when asked for.
  a.log("[app] engine started, port " + std::to_string(a.engine->port));
  // Started: the menu may now name this program (on the default data folder only).
  s.write_menu_entry();
  std::weak_ptr<Engine> engine = a.engine;
  auto uri = [engine] {
    std::shared_ptr<Engine> e = engine.lock();
    return e ? pairing_uri(*e) : std::string();
  };
  if (print_pair_uri_if_asked(a.env, uri)) keep_printing_pair_uri(a.runtime.executor(), uri, PAIR_LINK_REPRINT);

  // The cloud relay, when enabled.
  if (get_settings(*a.engine).cloud_enabled) s.start_relay(app);

  // A network that comes later reaches the pages.
  watch_addresses(a);
  // The tray's tooltip, what the send queue holds for any phone, USB forwarding.
  refresh_tray_tooltip(a);
  files::spawn_drain(a.runtime.executor(), a.send_queue, a.queue_engine, std::nullopt);
  s.usb_forwarding_thread(app);

  // The launch's own actions.
  handle_args(app, args, true, cwd);
  return std::nullopt;
}

}  // namespace zelto::app
