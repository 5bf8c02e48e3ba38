#pragma once
// The tray: its menu, the actions of its items and of the icon, the two
// global hotkeys, and the tooltip.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

// The check item that follows the pause state.
inline constexpr const char* PAUSE_ITEM_ID = "pause";
// The icon file the indicator takes, in the single-instance guard's folder.
inline constexpr const char* TRAY_ICON_FILE = "tray-icon.png";

// The menu, top to bottom: quick, open, separator, the pause submenu (pause
// check item, pause5, pause30), send, files, folder, adb, separator, quit.
std::vector<platform::TrayItem> tray_menu();

// Writes the program's logo into `dir` (once per run; a later call leaves an
// existing file alone) and returns its path.
std::filesystem::path write_tray_icon(const std::filesystem::path& dir);

// Builds the menu and the icon (tooltip "Zelto") and records the pause item
// in App.pause_item. Without a display nothing is built and nothing fails.
// An error text of the tray ends the start. UI thread.
std::optional<std::string> build_tray(const std::shared_ptr<App>& app);

// Recomputes the tooltip from the connections, the queue, the pause and the
// pairing requests waiting, and hands it to the tray on the UI thread. Any
// thread, once the engine runs.
void refresh_tray_tooltip(App& app);

// A menu item was chosen. UI thread.
void on_tray_menu(const std::shared_ptr<App>& app, const std::string& id);
// The icon itself was activated (the indicator's secondary activation, or a
// left click where the host reports one): the management window. UI thread.
void on_tray_icon(App& app);

// A registered hotkey was pressed or released; `accelerator` is the text it
// was registered with. The quick-panel hotkey toggles the quick panel; any
// other one toggles the management window by what the user sees. UI thread.
void on_hotkey(App& app, const std::string& accelerator, bool pressed);

// Connects the tray's and the shortcuts' handlers to the functions above.
void install_tray_handlers(const std::shared_ptr<App>& app);

}  // namespace zelto::app
