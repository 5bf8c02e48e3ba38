#pragma once
// Steps of the program entry that run before anything else: the web views'
// data folder and the removal of the previous executable left by a self-update.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/program/process.hpp"

namespace zelto::shell {

// The previous executable a self-update leaves beside the new one: the
// executable's file name followed by ".old" ("zelto.exe" -> "zelto.exe.old").
std::filesystem::path update_leftover_path(const std::filesystem::path& exe);

// Deletes the update leftover; a missing file or any failure is ignored, and
// nothing happens when the executable's path is unknown.
void remove_update_leftover(const std::optional<std::filesystem::path>& exe);

using EnvSetter = std::function<void(const std::string& name, const std::string& value)>;

// When WEBVIEW2_USER_DATA_FOLDER is not set (an empty value counts as set),
// creates "webview2" in the data directory (a failure is ignored) and sets the
// variable to it. When it is set, the data directory is not consulted.
void prepare_webview2_folder(const program::EnvLookup& env, const EnvSetter& set_env,
                             const std::function<std::filesystem::path()>& data_dir_fn);
// The process-wide form (real environment, data_dir()).
void prepare_webview2_folder();

}  // namespace zelto::shell
