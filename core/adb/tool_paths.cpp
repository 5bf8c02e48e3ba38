/*
 * Finds adb and scrcpy on disk by trying a configured path, then PATH folders, then for adb the
 * Android SDK locations. The first candidate that is a regular file is taken.
 */
#include "core/adb/tool_paths.hpp"

#include <vector>

#include "core/proc/child.hpp"

namespace zelto::adb {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<fs::path> in_path(const program::EnvLookup& env, const char* name) {
  std::vector<fs::path> out;
  if (auto path = env("PATH")) {
    for (const auto& dir : proc::path_dirs(*path)) out.push_back(dir / name);
  }
  return out;
}

// An empty variable counts as unset, so ANDROID_HOME="" adds no "/platform-tools/adb" candidate.
std::optional<fs::path> non_empty_var(const program::EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

}  // namespace

std::optional<fs::path> locate_adb(const std::optional<std::string>& configured, const program::EnvLookup& env) {
  // A configured path that is not a regular file is passed over silently, and the search goes on.
  if (configured && !configured->empty() && is_file(*configured)) return fs::path(*configured);
  std::vector<fs::path> candidates = in_path(env, "adb");
  for (const char* sdk : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (auto root = non_empty_var(env, sdk)) candidates.push_back(*root / "platform-tools" / "adb");
  }
  // Only one of the two is used: with LOCALAPPDATA set, HOME is not tried.
  if (auto local = non_empty_var(env, "LOCALAPPDATA"))
    candidates.push_back(*local / "Android" / "Sdk" / "platform-tools" / "adb");
  else if (auto home = non_empty_var(env, "HOME"))
    candidates.push_back(*home / "Android" / "Sdk" / "platform-tools" / "adb");
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  return std::nullopt;
}

std::variant<fs::path, std::string> find_adb(const std::optional<std::string>& adb_path_setting,
                                             const program::EnvLookup& env) {
  if (auto p = locate_adb(adb_path_setting, env)) return *p;
  return std::string(ADB_NOT_FOUND);
}

std::optional<fs::path> find_scrcpy(const std::optional<std::string>& scrcpy_path_setting,
                                    const program::EnvLookup& env) {
  // scrcpy has no SDK locations, only the setting and PATH.
  if (scrcpy_path_setting && !scrcpy_path_setting->empty() && is_file(*scrcpy_path_setting))
    return fs::path(*scrcpy_path_setting);
  for (const auto& c : in_path(env, "scrcpy")) {
    if (is_file(c)) return c;
  }
  return std::nullopt;
}

}  // namespace zelto::adb
