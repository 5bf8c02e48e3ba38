#include "core/shell/data_dir.hpp"

#include "core/util/text.hpp"

namespace zelto::shell {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// given folder below HOME, else ".".
fs::path xdg_base(const EnvLookup& env, const char* variable, const fs::path& below_home) {
  if (auto v = non_empty(env, variable); v && fs::path(*v).is_absolute()) return *v;
  if (auto home = non_empty(env, "HOME")) return fs::path(*home) / below_home;
  return ".";
}

// Rule 1. Only the first "--data" counts; a blank value (after Unicode white
// space is trimmed) falls through.
std::optional<fs::path> data_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--data") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& value = args[i + 1];
    if (text::trim_white_space(text::utf8_lossy(value)).empty()) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

// Creates the folder with its missing parents; true when it is a folder afterwards.
bool make_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return fs::is_directory(p, ec);
}

}  // namespace

// An empty APPDATA or LOCALAPPDATA would put the folder in the working folder.
fs::path roaming_base(const EnvLookup& env) {
  if (auto v = non_empty(env, "APPDATA")) return *v;
  return xdg_base(env, "XDG_CONFIG_HOME", ".config");
}

fs::path local_base(const EnvLookup& env) {
  if (auto v = non_empty(env, "LOCALAPPDATA")) return *v;
  return xdg_base(env, "XDG_DATA_HOME", fs::path(".local") / "share");
}

fs::path data_dir(const std::vector<std::string>& args, const EnvLookup& env, const std::optional<fs::path>& exe) {
  if (auto p = data_argument(args)) return *p;
  // An empty ZORVIK_DATA would make the working folder the data directory.
  if (auto v = non_empty(env, "ZORVIK_DATA")) return fs::path(*v);

  fs::path roaming = roaming_base(env) / DATA_FOLDER_NAME;
  if (make_folder(roaming)) return roaming;
  stderr_line("[app] cannot use " + roaming.string() + ", falling back to LOCALAPPDATA");

  fs::path local = local_base(env) / DATA_FOLDER_NAME;
  if (make_folder(local)) return local;
  stderr_line("[app] cannot use " + local.string() + ", falling back to .data next to the exe");

  fs::path beside = ".";
  if (exe && exe->has_parent_path()) beside = exe->parent_path();
  beside /= ".data";
  make_folder(beside);
  return beside;
}

fs::path data_dir() { return data_dir(process_args(), process_env(), current_exe()); }

}  // namespace zelto::shell
