#include "core/program/data_dir.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "core/program/command_line.hpp"
#include "core/util/text.hpp"

namespace zelto::program {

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

bool make_folder(const fs::path& p) { return !make_private_folder(p); }

bool owned(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Drops the permissions of group and others from an entry of this user.
void tighten(const fs::path& p, const struct stat& st) {
  if (owned(st) && (st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
}

// The files and folders in `dir`; with `deeper`, also what the program's own
// folders in it hold (the web views' folder is theirs and only closed).
void tighten_entries(const fs::path& dir, bool deeper) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) continue;
    tighten(it->path(), entry);
    const std::string name = it->path().filename().string();
    if (deeper && S_ISDIR(entry.st_mode) && owned(entry) && (name == "snippets" || name == "clip-history")) {
      tighten_entries(it->path(), false);
    }
  }
}

}  // namespace

// Only the first "--data" counts; a blank value (after Unicode white
// space is trimmed) falls through.
std::optional<fs::path> data_argument(const std::vector<std::string>& args) {
  const std::optional<std::string> value = parse_command_line(args).data;
  if (!value || text::trim_white_space(text::utf8_lossy(*value)).empty()) return std::nullopt;
  return fs::path(*value);
}

std::error_code make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path() && folder.parent_path() != folder) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

void protect_data_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned(st)) return;
  // An empty folder (made for --data, say) holds nobody's files yet.
  std::error_code ec;
  if (fs::is_empty(dir, ec) && !ec) return tighten(dir, st);
  struct stat config {};
  if (::lstat((dir / "config.json").c_str(), &config) != 0 || !S_ISREG(config.st_mode) || !owned(config)) return;
  tighten(dir, st);
  tighten_entries(dir, true);
}

// An empty APPDATA or LOCALAPPDATA would put the folder in the working folder.
fs::path roaming_base(const EnvLookup& env) {
  if (auto v = non_empty(env, "APPDATA")) return *v;
  return xdg_base(env, "XDG_CONFIG_HOME", ".config");
}

fs::path local_base(const EnvLookup& env) {
  if (auto v = non_empty(env, "LOCALAPPDATA")) return *v;
  return xdg_base(env, "XDG_DATA_HOME", fs::path(".local") / "share");
}

std::optional<fs::path> named_data_dir(const std::vector<std::string>& args, const EnvLookup& env) {
  if (auto p = data_argument(args)) return p;
  // An empty ZORVIK_DATA would make the working folder the data directory.
  if (auto v = non_empty(env, "ZORVIK_DATA")) return fs::path(*v);
  return std::nullopt;
}

fs::path data_dir(const std::vector<std::string>& args, const EnvLookup& env, const std::optional<fs::path>& exe) {
  if (auto named = named_data_dir(args, env)) return *named;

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

}  // namespace zelto::program
