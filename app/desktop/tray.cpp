/*
 * Builds the tray's menu and icon, sends tray clicks and global hotkeys to the app's services and
 * windows, and keeps the tray tooltip current. build_tray needs a tray: it records the pause item,
 * writes the icon into the guard folder and creates the tray with the fixed menu.
 * install_tray_handlers connects the tray and the shortcuts through weak App references, so a
 * click that arrives after the app is gone does nothing. The menu ids are the strings that
 * on_tray_menu compares against.
 */
#include "app/desktop/tray.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "app/desktop/windows.hpp"
#include "core/program/panic_log.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "platform/web_assets.hpp"

namespace zelto::app {

namespace fs = std::filesystem;
using platform::TrayItem;

// Only the check item carries PAUSE_ITEM_ID, which build_tray stores as pause_item so
// refresh_pause_displays can tick it. The other ids must match the branches of on_tray_menu.
std::vector<TrayItem> tray_menu() {
  auto item = [](const char* id, const char* label) { return TrayItem{TrayItem::Kind::item, id, label, false, {}}; };
  TrayItem separator{TrayItem::Kind::separator, "", "", false, {}};
  TrayItem pause{TrayItem::Kind::submenu, "", "暂停", false, {}};
  pause.children = {TrayItem{TrayItem::Kind::check, PAUSE_ITEM_ID, "暂停同步", false, {}},
                    item("pause5", "暂停 5 分钟"), item("pause30", "暂停 30 分钟")};
  return {item("quick", "剪贴板 Win+V 面板"),
          item("open", "管理中心"),
          separator,
          pause,
          item("send", "发送文件到手机…"),
          item("files", "文件管理"),
          item("folder", "打开接收文件夹"),
          item("adb", "启动手机服务 (ADB)"),
          separator,
          item("quit", "退出")};
}

fs::path write_tray_icon(const fs::path& dir) {
  fs::path path = dir / TRAY_ICON_FILE;
  auto logo = platform::find_web_asset("logo.png");
  if (!logo) throw Error("the program carries no logo.png");
  // The folder is the guard's private one (0700, ours); a file of an earlier
  // run is replaced through a fresh name so no link is ever written through.
  fs::path temp = dir / (std::string(TRAY_ICON_FILE) + ".tmp");
  ::unlink(temp.c_str());
  // O_EXCL with O_NOFOLLOW makes the open fail if anything, including a link, still sits under the
  // temporary name. Mode 0600 keeps the file to its owner.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot write the tray icon: " + os_error_text(errno));
  std::string_view bytes = logo->bytes;
  // write may take fewer bytes than asked, so the loop moves on by what was written and retries
  // after EINTR. A zero return counts as a failure and reports errno as it stands.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw Error("cannot write the tray icon: " + os_error_text(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The rename replaces any icon of an earlier run in a single step.
  if (::rename(temp.c_str(), path.c_str()) != 0) throw Error("cannot write the tray icon: " + os_error_text(errno));
  return path;
}

// No tray means nothing is built and no error is returned. pause_item is set before the icon is
// written, so the id is recorded even when the icon fails; the result is the icon's error or
// create's answer.
std::optional<std::string> build_tray(const std::shared_ptr<App>& app) {
  if (!app->desktop.tray) return std::nullopt;
  std::vector<TrayItem> menu = tray_menu();
  app->pause_item.set(std::string(PAUSE_ITEM_ID));
  fs::path icon;
  try {
    icon = write_tray_icon(app->guard_dir);
  } catch (const Error& e) {
    return e.what();
  }
  return app->desktop.tray->create(menu, icon.string(), "Zelto");
}

// Returns early without a send queue or a queue engine. The pairing count is taken now and
// appended to the text, for example " · 2 …" for two requests. The tray is held weakly and its
// tooltip is set on the UI thread.
void refresh_tray_tooltip(App& app) {
  if (!app.send_queue || !app.queue_engine) return;
  std::weak_ptr<platform::Tray> tray = app.desktop.tray;
  auto ui = app.desktop.ui;
  // Requests waiting for an answer, which no longer bring the window back
  // once there were a few.
  const std::size_t pairing = app.pair_requests.with([](const std::vector<json::Value>& l) { return l.size(); });
  files::refresh_tray_tooltip(*app.send_queue, *app.queue_engine, app.pause->is_paused(),
                              [tray, ui, pairing](const std::string& text) {
                                std::string shown = text;
                                if (pairing > 0) shown += " · " + std::to_string(pairing) + " 个配对请求待处理";
                                ui->post([tray, shown] {
                                  if (auto t = tray.lock()) t->set_tooltip(shown);
                                });
                              });
}

void on_tray_menu(const std::shared_ptr<App>& app, const std::string& id) {
  App& a = *app;
  if (id == "quick") {
    a.services.toggle_quick_panel(a);
  } else if (id == "open") {
    show_main_window(a);
  } else if (id == "pause") {
    a.services.set_paused(a, !a.pause->is_paused(), std::nullopt);
  } else if (id == "pause5") {
    a.services.set_paused(a, true, 5);
  } else if (id == "pause30") {
    a.services.set_paused(a, true, 30);
  } else if (id == "send") {
    a.services.pick_and_send(a, std::nullopt);
  } else if (id == "files") {
    show_files_window(a);
  } else if (id == "folder") {
    // Making the folder and asking the file manager wait on the outside (the
    // folder may lie on a network mount): never on the UI thread.
    a.services.show_receive_folder(app);
  } else if (id == "adb") {
    // The adb path is read from the settings now and copied into the run.
    std::optional<std::string> adb_path = get_settings(*a.engine).adb_path;
    if (!a.services.tray_adb_thread) return a.services.tray_adb_thread(app, adb_path);
    // adb may take its time: the loop never waits for it. The quit ends the
    // adb run, and with it the thread's hold on App.
    run_detached("tray adb", AppLink(a),
                 [adb_path](App& live) { live.services.tray_adb_thread(live.shared_from_this(), adb_path); });
  } else if (id == "quit") {
    a.desktop.ui->quit(0);
  }
}

void on_tray_icon(App& app) { show_main_window(app); }

// Only key presses act. The accelerator stored for the quick panel toggles that panel, and any
// other hotkey toggles the main window. quick_hotkey is read through a copy.
void on_hotkey(App& app, const std::string& accelerator, bool pressed) {
  if (!pressed) return;
  std::optional<std::string> quick = app.quick_hotkey.copy();
  if (quick && *quick == accelerator) {
    app.services.toggle_quick_panel(app);
    return;
  }
  toggle_main_window(app);
}

// The handlers capture App weakly, so the platform's callbacks never keep it alive.
void install_tray_handlers(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  if (app->desktop.tray) {
    platform::Tray::Handlers h;
    h.on_menu = [weak](const std::string& id) {
      if (auto a = weak.lock()) on_tray_menu(a, id);
    };
    h.on_activate = [weak] {
      if (auto a = weak.lock()) on_tray_icon(*a);
    };
    app->desktop.tray->set_handlers(std::move(h));
  }
  if (app->desktop.shortcuts) {
    app->desktop.shortcuts->set_handler([weak](const std::string& accelerator, bool pressed) {
      if (auto a = weak.lock()) on_hotkey(*a, accelerator, pressed);
    });
  }
}

}  // namespace zelto::app
