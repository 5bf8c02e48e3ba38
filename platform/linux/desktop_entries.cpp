#include "platform/linux/desktop_entries.hpp"

#include <cerrno>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/json/atomic_file.hpp"
#include "core/program/data_dir.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "core/util/text.hpp"

namespace zelto::platform::linux_desktop {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> xdg_home(const program::EnvLookup& env, const char* variable, const fs::path& below_home) {
  if (auto v = env(variable); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / below_home;
  return std::nullopt;
}

std::optional<fs::path> in_applications(const program::EnvLookup& env, const char* name) {
  auto base = xdg_data_home(env);
  if (!base) return std::nullopt;
  return *base / "applications" / name;
}

// The quoted executable and kept options of an Exec value, then `args`;
// none when the launch cannot be written.
std::optional<std::string> exec_value(const ProgramLaunch& launch, std::string_view args) {
  if (!launch.exe || launch.exe->empty()) return std::nullopt;
  auto line = exec_argument(launch.exe->string());
  if (!line) return std::nullopt;
  for (const std::string& option : launch.kept) {
    auto quoted = exec_argument(option);
    if (!quoted) return std::nullopt;
    *line += " " + *quoted;
  }
  return *line + std::string(args);
}

bool executable_file(const fs::path& path) {
  struct stat st {};
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What /proc/self/exe adds to the running file's path once it is gone.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

constexpr const char* ACTION_NAME = "发送到 Zelto 手机";

// Writes the entry, making its folder; a system text on failure.
std::optional<std::string> write_entry(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error_text(ec);
  try {
    json::write_file_atomic(path, text, mode);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error_text(errno);
  return std::nullopt;
}

// The value of `key` in the [Desktop Entry] group of a regular file.
std::optional<std::string> entry_value(const fs::path& path, std::string_view key) {
  std::optional<std::string> text;
  try {
    text = read_regular_file(path, 65536);
  } catch (const Error&) {
    return std::nullopt;  // not an entry of ours: the switch reads as off
  }
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_group && line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

class XdgDesktopEntries final : public DesktopEntries {
 public:
  XdgDesktopEntries(ProgramLaunch launch, program::EnvLookup env) : launch_(std::move(launch)), env_(std::move(env)) {}

  std::optional<std::string> set_autostart(bool on) override { return set_autostart_entry(on, launch_, env_); }
  std::optional<std::string> set_sendto(bool on) override { return set_sendto_entry(on, launch_, env_); }
  bool autostart_enabled() const override { return linux_desktop::autostart_enabled(launch_, env_); }
  bool sendto_enabled() const override { return linux_desktop::sendto_enabled(env_); }
  bool write_app_entry(const std::optional<fs::path>& icon) override {
    return linux_desktop::write_app_entry(launch_, icon, env_);
  }

 private:
  const ProgramLaunch launch_;
  const program::EnvLookup env_;
};

}  // namespace

std::optional<fs::path> entry_executable(const std::optional<fs::path>& running, const std::vector<std::string>& args,
                                         const fs::path& cwd, const program::EnvLookup& env) {
  if (running && !running->empty()) {
    const std::string& name = running->native();
    const bool deleted = name.size() > DELETED_SUFFIX.size() && name.ends_with(DELETED_SUFFIX);
    if (!deleted || executable_file(*running)) return running;
    // Replaced while running (an upgrade, a rebuild): the new file at the
    // same place is the installed program.
    fs::path installed = name.substr(0, name.size() - DELETED_SUFFIX.size());
    if (executable_file(installed)) return installed;
  }
  // Else the path the program was started by.
  if (args.empty() || args[0].empty()) return std::nullopt;
  const std::string& argv0 = args[0];
  if (argv0.find('/') != std::string::npos) {
    fs::path path = fs::path(argv0).is_absolute() || cwd.empty() ? fs::path(argv0) : cwd / argv0;
    path = path.lexically_normal();
    if (executable_file(path)) return path;
    return std::nullopt;
  }
  const std::optional<std::string> search = env("PATH");
  if (!search) return std::nullopt;
  for (std::size_t start = 0; start <= search->size();) {
    std::size_t end = search->find(':', start);
    if (end == std::string::npos) end = search->size();
    fs::path candidate = fs::path(search->substr(start, end - start)) / argv0;
    if (executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> kept_options(const std::vector<std::string>& args, const program::EnvLookup& env,
                                      const fs::path& cwd) {
  auto data = program::named_data_dir(args, env);
  if (!data) return {};
  return {"--data", (data->is_absolute() || cwd.empty() ? *data : cwd / *data).string()};
}

std::shared_ptr<DesktopEntries> make_xdg_desktop_entries(ProgramLaunch launch, program::EnvLookup env) {
  return std::make_shared<XdgDesktopEntries>(std::move(launch), std::move(env));
}

std::optional<fs::path> xdg_config_home(const program::EnvLookup& env) {
  return xdg_home(env, "XDG_CONFIG_HOME", ".config");
}
std::optional<fs::path> xdg_data_home(const program::EnvLookup& env) {
  return xdg_home(env, "XDG_DATA_HOME", fs::path(".local") / "share");
}

std::optional<fs::path> autostart_entry_path(const program::EnvLookup& env) {
  auto base = xdg_config_home(env);
  if (!base) return std::nullopt;
  return *base / "autostart" / "kelvornad.desktop";
}

std::optional<fs::path> app_entry_path(const program::EnvLookup& env) { return in_applications(env, "zelto.desktop"); }

std::vector<fs::path> sendto_paths(const program::EnvLookup& env) {
  auto base = xdg_data_home(env);
  if (!base) return {};
  return {*base / "nautilus" / "scripts" / ACTION_NAME, *base / "nemo" / "scripts" / ACTION_NAME,
          *base / "kio" / "servicemenus" / "zelto-sendto.desktop"};
}

std::optional<fs::path> old_sendto_entry_path(const program::EnvLookup& env) {
  return in_applications(env, "zelto-sendto.desktop");
}

std::optional<std::string> exec_argument(std::string_view arg) {
  if (!text::is_valid_utf8(arg) || arg.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': out += "\\\\\""; break;   // \" in the Exec rule, its backslash doubled
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;  // \\ in the Exec rule, each doubled
      case '%': out += "%%"; break;
      case '\t': out += "\\t"; break;       // the string rule's escape for a tab
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string shell_word(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string autostart_entry_text(const ProgramLaunch& launch) {
  return "[Desktop Entry]\nType=Application\nName=Zelto\nExec=" + *exec_value(launch, " --hidden") +
         "\nTerminal=false\n";
}

std::string app_entry_text(const ProgramLaunch& launch, const std::optional<fs::path>& icon) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Zelto\nExec=" + *exec_value(launch, "") + "\n";
  if (icon && text::is_valid_utf8(icon->string()) && icon->string().find_first_of("\r\n") == std::string::npos)
    text += "Icon=" + icon->string() + "\n";
  return text + "Terminal=false\nCategories=Network;Utility;\n";
}

// GNOME Files and Nemo start a script with the selected files as its
// arguments (relative to the shown folder, which is the working folder; the
// program makes them absolute against it). "$@" hands each on as it came.
std::string sendto_script_text(const ProgramLaunch& launch) {
  std::string command = "exec " + shell_word(launch.exe->string());
  for (const std::string& option : launch.kept) command += " " + shell_word(option);
  return "#!/bin/sh\n# " + std::string(ACTION_NAME) + ": written by Zelto while its send-to menu is on.\n" + command +
         " --send \"$@\"\n";
}

// Dolphin's service menu: the action on every file, at the menu's top level.
std::string service_menu_text(const ProgramLaunch& launch) {
  return "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nMimeType=all/allfiles;\n"
         "Actions=send;\nX-KDE-Priority=TopLevel\n\n[Desktop Action send]\nName=" +
         std::string(ACTION_NAME) + "\nIcon=document-send\nExec=" + *exec_value(launch, " --send %F") + "\n";
}

std::optional<std::string> set_autostart_entry(bool on, const ProgramLaunch& launch, const program::EnvLookup& env) {
  auto path = autostart_entry_path(env);
  if (!path) return os_error_text(ENOENT);
  if (!on) return remove_entry(*path);
  if (!launch.exe) return std::string(PROGRAM_FILE_MISSING);
  if (!exec_value(launch, "")) return os_error_text(EINVAL);
  return write_entry(*path, autostart_entry_text(launch));
}

std::optional<std::string> set_sendto_entry(bool on, const ProgramLaunch& launch, const program::EnvLookup& env) {
  const std::vector<fs::path> paths = sendto_paths(env);
  if (paths.empty()) return std::string(SENDTO_FOLDER_MISSING);
  const fs::path old = *old_sendto_entry_path(env);
  if (!on) {
    // Every file is tried; the first one that stays is answered: the menu
    // stays with it.
    std::optional<std::string> failed;
    for (const fs::path& path : {paths[0], paths[1], paths[2], old}) {
      auto error = remove_entry(path);
      if (error && !failed) failed = std::string(SENDTO_REMOVE_FAILED) + "：无法删除 " + path.string() + "（" + *error + "）";
    }
    return failed;
  }
  remove_entry(old);  // the entry of earlier versions; one that stays is answered by the switch off
  if (!launch.exe) return std::string(PROGRAM_FILE_MISSING);
  if (!exec_value(launch, "")) return std::string(SHORTCUT_FAILED);
  // Executable, all three: the file managers run the scripts, and Dolphin
  // (KF 5.85 on) shows a service menu of the user's only when it is.
  const std::string texts[] = {sendto_script_text(launch), sendto_script_text(launch), service_menu_text(launch)};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (write_entry(paths[i], texts[i], 0755)) {
      for (const fs::path& path : paths) remove_entry(path);  // the answer is the failure to write
      return std::string(SHORTCUT_FAILED);
    }
  }
  return std::nullopt;
}

bool write_app_entry(const ProgramLaunch& launch, const std::optional<fs::path>& icon, const program::EnvLookup& env) {
  // The menu starts the user's own instance: a run on another data folder (a
  // demo, a test) leaves the entry alone.
  if (!launch.kept.empty()) return true;
  auto path = app_entry_path(env);
  if (!path || !exec_value(launch, "")) return false;
  return !write_entry(*path, app_entry_text(launch, icon));
}

bool autostart_enabled(const ProgramLaunch& launch, const program::EnvLookup& env) {
  auto path = autostart_entry_path(env);
  auto expected = exec_value(launch, " --hidden");
  if (!path || !expected) return false;
  auto exec = entry_value(*path, "Exec");
  return exec && *exec == *expected;
}

bool sendto_enabled(const program::EnvLookup& env) {
  std::error_code ec;
  for (const fs::path& path : sendto_paths(env))
    if (fs::exists(path, ec)) return true;
  return false;
}

}  // namespace zelto::platform::linux_desktop
