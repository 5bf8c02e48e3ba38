/*
 * Runs early start-up steps: finding and deleting the executable a self-update left behind, and
 * pointing WebView2 at a private folder inside the data directory unless the environment already
 * names one.
 */
#include "core/shell/program_start.hpp"

#include <cstdlib>

#include "core/program/data_dir.hpp"

namespace zelto::shell {

namespace fs = std::filesystem;

fs::path update_leftover_path(const fs::path& exe) {
  fs::path old = exe;
  // Appends to the whole file name rather than replacing an extension, so "a/zelto" becomes
  // "a/zelto.old".
  old += ".old";
  return old;
}

void remove_update_leftover(const std::optional<fs::path>& exe) {
  if (!exe || exe->empty()) return;
  std::error_code ec;
  // The error_code overload keeps a missing file or a failed removal from throwing.
  fs::remove(update_leftover_path(*exe), ec);
}

void prepare_webview2_folder(const program::EnvLookup& env, const EnvSetter& set_env,
                             const std::function<fs::path()>& data_dir_fn) {
  if (env("WEBVIEW2_USER_DATA_FOLDER")) return;
  const fs::path data = data_dir_fn();
  program::make_private_folder(data);  // a data folder named by --data is first made here
  fs::path folder = data / "webview2";
  program::make_private_folder(folder);
  set_env("WEBVIEW2_USER_DATA_FOLDER", folder.string());
}

void prepare_webview2_folder() {
  // The overwrite flag 1 makes setenv replace any existing value.
  prepare_webview2_folder(
      program::process_env(),
      [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); },
      [] { return program::data_dir(); });
}

}  // namespace zelto::shell
