#include "platform/linux/desktop_entries.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "core/json/atomic_file.hpp"
#include "core/util/os_error.hpp"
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

std::optional<std::string> exec_value(const std::optional<fs::path>& exe, std::string_view args) {
  if (!exe || exe->empty()) return std::nullopt;
  auto quoted = exec_argument(exe->string());
  if (!quoted) return std::nullopt;
  return *quoted + std::string(args);
}

// Writes the entry, making its folder; a system text on failure.
std::optional<std::string> write_entry(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error_text(ec);
  try {
    json::write_file_atomic(path, text, 0644);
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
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
  XdgDesktopEntries(std::optional<fs::path> exe, program::EnvLookup env) : exe_(std::move(exe)), env_(std::move(env)) {}

  std::optional<std::string> set_autostart(bool on) override { return set_autostart_entry(on, exe_, env_); }
  std::optional<std::string> set_sendto(bool on) override { return set_sendto_entry(on, exe_, env_); }
  bool autostart_enabled() const override { return linux_desktop::autostart_enabled(exe_, env_); }
  bool sendto_enabled() const override { return linux_desktop::sendto_enabled(env_); }
  bool write_app_entry(const std::optional<fs::path>& icon) override {
    return linux_desktop::write_app_entry(exe_, icon, env_);
  }

 private:
  const std::optional<fs::path> exe_;
  const program::EnvLookup env_;
};

}  // namespace

std::shared_ptr<DesktopEntries> make_xdg_desktop_entries(std::optional<fs::path> exe, program::EnvLookup env) {
  return std::make_shared<XdgDesktopEntries>(std::move(exe), std::move(env));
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

std::optional<fs::path> sendto_entry_path(const program::EnvLookup& env) {
  return in_applications(env, "zelto-sendto.desktop");
}
std::optional<fs::path> app_entry_path(const program::EnvLookup& env) { return in_applications(env, "zelto.desktop"); }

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

std::string autostart_entry_text(const fs::path& exe) {
  return "[Desktop Entry]\nType=Application\nName=Zelto\nExec=" + *exec_argument(exe.string()) +
         " --hidden\nTerminal=false\n";
}

std::string sendto_entry_text(const fs::path& exe) {
  return "[Desktop Entry]\nType=Application\nName=Zelto 手机\nExec=" + *exec_argument(exe.string()) +
         " --send %F\nMimeType=application/octet-stream;\nNoDisplay=true\nTerminal=false\n";
}

std::string app_entry_text(const fs::path& exe, const std::optional<fs::path>& icon) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Zelto\nExec=" + *exec_argument(exe.string()) + "\n";
  if (icon && text::is_valid_utf8(icon->string()) && icon->string().find_first_of("\r\n") == std::string::npos)
    text += "Icon=" + icon->string() + "\n";
  return text + "Terminal=false\n";
}

std::optional<std::string> set_autostart_entry(bool on, const std::optional<fs::path>& exe,
                                               const program::EnvLookup& env) {
  auto path = autostart_entry_path(env);
  if (!path) return os_error_text(ENOENT);
  if (!on) return remove_entry(*path);
  if (!exec_value(exe, "")) return os_error_text(EINVAL);
  return write_entry(*path, autostart_entry_text(*exe));
}

std::optional<std::string> set_sendto_entry(bool on, const std::optional<fs::path>& exe,
                                            const program::EnvLookup& env) {
  auto path = sendto_entry_path(env);
  if (!path) return std::string(SENDTO_FOLDER_MISSING);
  if (!on) {
    remove_entry(*path);  // every failure ignored
    return std::nullopt;
  }
  if (!exec_value(exe, "")) return std::string(SHORTCUT_FAILED);
  if (write_entry(*path, sendto_entry_text(*exe))) return std::string(SHORTCUT_FAILED);
  return std::nullopt;
}

bool write_app_entry(const std::optional<fs::path>& exe, const std::optional<fs::path>& icon,
                     const program::EnvLookup& env) {
  auto path = app_entry_path(env);
  if (!path || !exec_value(exe, "")) return false;
  return !write_entry(*path, app_entry_text(*exe, icon));
}

bool autostart_enabled(const std::optional<fs::path>& exe, const program::EnvLookup& env) {
  auto path = autostart_entry_path(env);
  auto expected = exec_value(exe, " --hidden");
  if (!path || !expected) return false;
  auto exec = entry_value(*path, "Exec");
  return exec && *exec == *expected;
}

bool sendto_enabled(const program::EnvLookup& env) {
  auto path = sendto_entry_path(env);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

}  // namespace zelto::platform::linux_desktop
