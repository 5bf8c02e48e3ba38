#pragma once
// Where every persisted file of the program lives. The folder is resolved
// afresh at every call, so it can change during a run when a folder becomes
// usable; nothing is cached.
//
// The first rule that yields a folder wins:
//   1. the argument after the first "--data", when it is not blank (used as
//      given, never created); a later "--data" is never looked at, nor one
//      after "--send" (a file's name there);
//   2. ZORVIK_DATA when it is set and not empty (used as given, never created);
//   3. the roaming folder "Kelvornad" (created);
//   4. the local folder "Kelvornad" (created);
//   5. ".data" beside the executable (creation tried, failure ignored).
// Rules 3 and 4 read APPDATA and LOCALAPPDATA first; where those are unset
// (always on Linux) they use $XDG_CONFIG_HOME (else ~/.config) and
// $XDG_DATA_HOME (else ~/.local/share). A roaming or local folder that cannot
// be created prints one line on the standard error stream (never into app.log,
// whose own location is being decided) and the next rule applies.
//
// The folder holds keys, logs and the user's snippets: the program makes it
// (and its own folders in it) readable by the user alone, mode 0700, and
// every file it writes there 0600.
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "core/program/process.hpp"

namespace zelto::program {

inline constexpr const char* DATA_FOLDER_NAME = "Kelvornad";

// The folder named by the first "--data" before "--send" alone (the first
// place data_dir looks; parse_command_line), none when it is missing or blank.
std::optional<std::filesystem::path> data_argument(const std::vector<std::string>& args);

// The folder a launch names itself, rules 1 and 2: the --data argument, else
// ZORVIK_DATA; none for a launch on the default folder. As given (a relative
// one is relative to the launch's working folder). A launch that names one
// hands nothing to an instance on another folder, and leaves the menu entry
// to the instance on the default folder.
std::optional<std::filesystem::path> named_data_dir(const std::vector<std::string>& args, const EnvLookup& env);

std::filesystem::path data_dir(const std::vector<std::string>& args, const EnvLookup& env,
                               const std::optional<std::filesystem::path>& exe);

// The process-wide form: the process's own arguments, environment and executable.
std::filesystem::path data_dir();

// Creates the folder with mode 0700 (missing parents as the system makes
// them); an existing folder is left as it is. The error when it is not a
// folder afterwards.
std::error_code make_private_folder(const std::filesystem::path& folder);

// Tightens a data folder of an earlier version at start: when the folder
// belongs to this user and holds its config.json, the folder becomes 0700 and
// the files and folders in it that belong to this user (with what the
// "snippets" and "clip-history" folders hold) lose every permission of group
// and others (0644 -> 0600, 0755 -> 0700). An empty folder of this user (one
// made for --data before the first run) becomes 0700 as well. Links are not
// followed; errors are ignored.
void protect_data_dir(const std::filesystem::path& dir);

// The base folders of rules 3 and 4 (without "Kelvornad").
std::filesystem::path roaming_base(const EnvLookup& env);
std::filesystem::path local_base(const EnvLookup& env);

}  // namespace zelto::program
