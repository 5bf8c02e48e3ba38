#pragma once
// The program's desktop entries on Linux, in place of a Run-key value and shell
// links:
//   autostart  $XDG_CONFIG_HOME/autostart/kelvornad.desktop (else ~/.config/...)
//              starts the program with --hidden at login;
//   Send To    $XDG_DATA_HOME/applications/zelto-sendto.desktop (else
//              ~/.local/share/...), hidden from menus, accepts any file and
//              starts the program with --send and the files;
//   app entry  $XDG_DATA_HOME/applications/zelto.desktop, the program in the
//              menus, named by the desktop-entry hint of its notifications.
// Entries are written atomically. Exec is quoted by the desktop-entry rules.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/program/process.hpp"
#include "platform/desktop_entries.hpp"

namespace zelto::platform::linux_desktop {

// The entries of the executable `exe` (none: unknown, nothing is written)
// below the folders `env` names.
std::shared_ptr<DesktopEntries> make_xdg_desktop_entries(std::optional<std::filesystem::path> exe,
                                                         program::EnvLookup env);

// $XDG_CONFIG_HOME / $XDG_DATA_HOME when absolute, else below HOME; none
// without either.
std::optional<std::filesystem::path> xdg_config_home(const program::EnvLookup& env);
std::optional<std::filesystem::path> xdg_data_home(const program::EnvLookup& env);

std::optional<std::filesystem::path> autostart_entry_path(const program::EnvLookup& env);
std::optional<std::filesystem::path> sendto_entry_path(const program::EnvLookup& env);
std::optional<std::filesystem::path> app_entry_path(const program::EnvLookup& env);

// One argument of an Exec value, in the form written to the file: inside
// double quotes, '"', '`', '$' and '\' escaped by a backslash, then every
// backslash doubled by the string rule, '%' as "%%". None for a text that holds
// a line break or is not UTF-8: no quoting carries it.
std::optional<std::string> exec_argument(std::string_view arg);

// The entries' texts (exe already checked by exec_argument).
std::string autostart_entry_text(const std::filesystem::path& exe);
std::string sendto_entry_text(const std::filesystem::path& exe);
std::string app_entry_text(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& icon);

// The commands' work: none on success, else the answer's error text.
// Autostart errors are system texts ("Invalid argument (os error 22)"); Send To
// answers SENDTO_FOLDER_MISSING or SHORTCUT_FAILED. Off removes the entry (a
// missing one counts as removed).
std::optional<std::string> set_autostart_entry(bool on, const std::optional<std::filesystem::path>& exe,
                                               const program::EnvLookup& env);
std::optional<std::string> set_sendto_entry(bool on, const std::optional<std::filesystem::path>& exe,
                                            const program::EnvLookup& env);
// Writes the app entry; false when it could not be written.
bool write_app_entry(const std::optional<std::filesystem::path>& exe, const std::optional<std::filesystem::path>& icon,
                     const program::EnvLookup& env);

// The snapshot's flags: the autostart entry is a regular file whose Exec
// starts this executable as set_autostart_entry writes it; the Send To entry
// exists.
bool autostart_enabled(const std::optional<std::filesystem::path>& exe, const program::EnvLookup& env);
bool sendto_enabled(const program::EnvLookup& env);

}  // namespace zelto::platform::linux_desktop
