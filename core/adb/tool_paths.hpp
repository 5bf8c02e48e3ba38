#pragma once
// Where the outside tools are: adb and scrcpy. Every lookup runs afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/program/process.hpp"

namespace zelto::adb {

// What the user can do about a missing adb here: there is no field for the
// adb_path setting, so the package and PATH are the ways. Every text of a
// missing adb ends with it.
inline constexpr std::string_view ADB_INSTALL_HINT =
    "请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。";
// The set-up flows' error.
inline constexpr std::string_view ADB_NOT_FOUND =
    "找不到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。";
// Starting the phone's service (settings page, tray).
inline constexpr std::string_view ADB_MISSING_HELP =
    "没有找到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。";

// The configured path when it names a regular file; else the first regular
// file among: "adb" in each PATH folder (empty entries skipped),
// $ANDROID_HOME/platform-tools/adb, $ANDROID_SDK_ROOT/platform-tools/adb, and
// $LOCALAPPDATA/Android/Sdk/platform-tools/adb (else ~/Android/Sdk/...).
std::optional<std::filesystem::path> locate_adb(const std::optional<std::string>& configured,
                                                const program::EnvLookup& env);

// locate_adb for the setting, or the error ADB_NOT_FOUND.
std::variant<std::filesystem::path, std::string> find_adb(const std::optional<std::string>& adb_path_setting,
                                                          const program::EnvLookup& env);

// The setting when it names a regular file, else "scrcpy" in the first PATH
// folder that holds it (empty entries skipped).
std::optional<std::filesystem::path> find_scrcpy(const std::optional<std::string>& scrcpy_path_setting,
                                                 const program::EnvLookup& env);

}  // namespace zelto::adb
