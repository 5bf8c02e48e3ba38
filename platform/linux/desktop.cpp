/*
 * Builds the Linux desktop: it settles the session bus, makes the UI loop and, when there is no
 * display, returns with only that loop set. With a display, the web windows take their pages,
 * bridge script and icon from the embedded web assets. The tray is made only when the bus was
 * found. Shortcuts, dialogs bound to the same UI loop, and the X foreground helpers on GDK's
 * display name follow.
 */
#include "platform/linux/desktop.hpp"

#include <gdk/gdk.h>

#include "core/program/app_log.hpp"
#include "platform/linux/gtk_dialogs.hpp"
#include "platform/linux/indicator_tray.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/linux/ui_loop.hpp"
#include "platform/linux/web_windows.hpp"
#include "platform/linux/x_foreground.hpp"
#include "platform/linux/x_shortcuts.hpp"
#include "platform/web_assets.hpp"

namespace zelto::platform::linux_desktop {

namespace {

// The asset's bytes as text; a missing asset gives an empty string.
std::string asset_text(std::string_view name) {
  auto asset = find_web_asset(name);
  return asset ? std::string(asset->bytes) : std::string();
}

}  // namespace

Desktop make_linux_desktop(const DesktopOptions& desktop_options) {
  Desktop desk;
  // The bus is settled first because its result decides below whether a tray is made.
  const bool bus = settle_session_bus();
  if (!bus) program::app_log("[app] no session bus: running without the tray icon and desktop notifications");
  desk.ui = make_ui_loop();
  // Headless: windows, tray, shortcuts, dialogs and the foreground helpers all stay unset.
  if (!desk.ui->has_display()) return desk;

  WebWindowOptions options;
  // Unlike asset_text, this tells a missing asset (nullopt) from an empty one.
  options.assets = [](const std::string& name) -> std::optional<std::string> {
    auto asset = find_web_asset(name);
    if (!asset) return std::nullopt;
    return std::string(asset->bytes);
  };
  options.bridge_script = asset_text("bridge.js");
  options.data_folder = desktop_options.web_data_folder;
  options.icon_png = asset_text("logo.png");
  options.log = [](const std::string& line) { program::app_log(line); };
  desk.windows = make_web_windows(std::move(options));
  if (bus) desk.tray = make_indicator_tray("zelto");
  desk.shortcuts = make_x_shortcuts();
  desk.dialogs = make_gtk_dialogs(desk.ui);
  // The same server as GDK's, each on a connection of its own.
  const std::string display = gdk_display_get_name(gdk_display_get_default());
  desk.foreground = make_x_foreground(display);
  // These are factories, not objects: each call makes a fresh watch or grab on the captured
  // display name.
  desk.foreground_watch = [display] { return make_x_foreground_watch(display); };
  desk.super_v_grab = [display] { return make_x_super_v_grab(display); };
  return desk;
}

}  // namespace zelto::platform::linux_desktop
