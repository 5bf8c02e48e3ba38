#pragma once
// The program's entries in the desktop session on Linux, in place of a
// Run-key value and shell links:
//   autostart  $XDG_CONFIG_HOME/autostart/kelvornad.desktop (else ~/.config/...)
//              starts the program with --hidden at login;
//   Send To    the file managers' own places for actions on selected files,
//              each starting the program with --send and the files:
//                GNOME Files  $XDG_DATA_HOME/nautilus/scripts/发送到 Zelto 手机
//                Nemo         $XDG_DATA_HOME/nemo/scripts/发送到 Zelto 手机
//                             (both executable scripts, in the Scripts submenu)
//                Dolphin      $XDG_DATA_HOME/kio/servicemenus/zelto-sendto.desktop
//              (else ~/.local/share/...). No MimeType handler: an application
//              entry accepting every file type could become what xdg-open
//              uses for unknown files. The entry of earlier versions,
//              applications/zelto-sendto.desktop, is removed either way;
//   app entry  $XDG_DATA_HOME/applications/zelto.desktop, the program in the
//              menus (Categories=Network;Utility;), named by the
//              desktop-entry hint of its notifications; written only by an
//              instance on the default data folder (no kept options), once
//              it has started.
// Every command line keeps the options of the running instance that the
// started program needs (its "--data FOLDER"). Entries are written
// atomically. Exec is quoted by the desktop-entry rules, the scripts' command
// by the shell's single quotes; files always arrive as separate arguments.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/program/process.hpp"
#include "platform/desktop_entries.hpp"

namespace zelto::platform::linux_desktop {

// The program as the entries start it: the executable (none: unknown,
// nothing is written) and the options every start keeps, in order.
struct ProgramLaunch {
  std::optional<std::filesystem::path> exe;
  std::vector<std::string> kept;
};

// The program file the entries start, from the running file's path
// (/proc/self/exe) and the process's arguments. A running file replaced or
// removed while it runs (an upgrade, a rebuild) reads "<path> (deleted)": the
// path without that suffix counts when an executable file is there now; else
// argv[0] when it names one (against `cwd`, or found on PATH). None when no
// executable file is found: the entries are then refused, never written with
// a path that starts nothing.
std::optional<std::filesystem::path> entry_executable(const std::optional<std::filesystem::path>& running,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd, const program::EnvLookup& env);

// The options of this process that a start from an entry keeps: "--data" and
// the folder the launch named (its --data, else ZORVIK_DATA:
// program::named_data_dir), made absolute against `cwd`. None on the default
// folder.
std::vector<std::string> kept_options(const std::vector<std::string>& args, const program::EnvLookup& env,
                                      const std::filesystem::path& cwd);

// The entries of `launch` below the folders `env` names.
std::shared_ptr<DesktopEntries> make_xdg_desktop_entries(ProgramLaunch launch, program::EnvLookup env);

// $XDG_CONFIG_HOME / $XDG_DATA_HOME when absolute, else below HOME; none
// without either.
std::optional<std::filesystem::path> xdg_config_home(const program::EnvLookup& env);
std::optional<std::filesystem::path> xdg_data_home(const program::EnvLookup& env);

std::optional<std::filesystem::path> autostart_entry_path(const program::EnvLookup& env);
std::optional<std::filesystem::path> app_entry_path(const program::EnvLookup& env);
// The Send To files in the order above; empty without a data folder.
std::vector<std::filesystem::path> sendto_paths(const program::EnvLookup& env);
// The entry earlier versions wrote.
std::optional<std::filesystem::path> old_sendto_entry_path(const program::EnvLookup& env);

// One argument of an Exec value, in the form written to the file: inside
// double quotes, '"', '`', '$' and '\' escaped by a backslash, then every
// backslash doubled by the string rule, '%' as "%%". None for a text that holds
// a line break or is not UTF-8: no quoting carries it.
std::optional<std::string> exec_argument(std::string_view arg);
// One word for sh: inside single quotes, each "'" as '\''.
std::string shell_word(std::string_view arg);

// The entries' texts (the launch already checked by exec_argument).
std::string autostart_entry_text(const ProgramLaunch& launch);
std::string app_entry_text(const ProgramLaunch& launch, const std::optional<std::filesystem::path>& icon);
std::string sendto_script_text(const ProgramLaunch& launch);
std::string service_menu_text(const ProgramLaunch& launch);

// The commands' work: none on success, else the answer's error text.
// Without an executable both answer PROGRAM_FILE_MISSING. Other autostart
// errors are system texts ("Invalid argument (os error 22)"); Send To answers
// SENDTO_FOLDER_MISSING or SHORTCUT_FAILED (and then leaves none of its
// files). Off removes what on writes (missing files count as removed); a file
// that cannot be removed is answered (SENDTO_REMOVE_FAILED, the file and the
// system's reason for Send To), after every other one was tried.
std::optional<std::string> set_autostart_entry(bool on, const ProgramLaunch& launch, const program::EnvLookup& env);
std::optional<std::string> set_sendto_entry(bool on, const ProgramLaunch& launch, const program::EnvLookup& env);
// Writes the app entry; false when it could not be written. A launch with
// kept options (another data folder) leaves it alone and answers true.
bool write_app_entry(const ProgramLaunch& launch, const std::optional<std::filesystem::path>& icon,
                     const program::EnvLookup& env);

// The snapshot's flags: the autostart entry is a regular file whose Exec
// starts this launch as set_autostart_entry writes it; a Send To file exists.
bool autostart_enabled(const ProgramLaunch& launch, const program::EnvLookup& env);
bool sendto_enabled(const program::EnvLookup& env);

}  // namespace zelto::platform::linux_desktop
