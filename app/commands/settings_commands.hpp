#pragma once
// The settings commands: the bulk patch, start at login, the Send To entry,
// the two pickers, the hotkeys, device aliases and the transfer list.
// Each answers none on success, else the error text for the page.
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace zelto::app {

// Keys a page may not set: the relay identity and the programs the PC runs.
bool page_may_set(std::string_view key);

std::optional<std::string> set_settings(App& app, const json::Value& patch);
std::optional<std::string> set_autostart(App& app, bool on);
std::optional<std::string> set_sendto(App& app, bool on);
// Open the dialogs; the choice is stored when it arrives. UI thread.
void pick_scrcpy(const std::shared_ptr<App>& app);
void pick_download_dir(const std::shared_ptr<App>& app);
// Stores a picked path in the setting (scrcpy_path or download_dir), then a
// "state" event, or an error toast when it cannot be stored.
void store_picked_path(App& app, bool scrcpy, const std::string& path);
void transfers_clear(App& app);
std::optional<std::string> set_alias(App& app, const std::string& id, const std::string& alias);
// quick: the quick panel's hotkey, else the management window's. A blank
// text turns the shortcut off.
std::optional<std::string> set_hotkey(App& app, bool quick, const std::string& hotkey);
// Why a hotkey text cannot be set (the program's one rule); none for a text
// that can, and for a blank one (which switches the hotkey off).
std::optional<std::string> check_hotkey(App& app, const std::string& hotkey);

}  // namespace zelto::app
