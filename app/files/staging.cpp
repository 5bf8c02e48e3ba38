/*
 * Finds the per-user staging folder and prunes its old sub-folders.
 */
#include "app/files/staging.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

namespace zelto::app {

namespace fs = std::filesystem;

fs::path staging_dir(const program::EnvLookup& env) {
  // XDG_CACHE_HOME counts only when it is set to an absolute path. Otherwise HOME, then the
  // password database, supplies the home folder.
  if (auto cache = env("XDG_CACHE_HOME"); cache && !cache->empty() && cache->front() == '/')
    return fs::path(*cache) / "Kelvornad" / "out";
  std::string home;
  if (auto h = env("HOME"); h && !h->empty()) {
    home = *h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // When neither gives a home, `home` stays empty and the result is the relative path
  // .cache/Kelvornad/out.
  return fs::path(home) / ".cache" / "Kelvornad" / "out";
}

void clean_staging(const fs::path& dir, fs::file_time_type now) {
  constexpr auto AGE = std::chrono::seconds(86401);
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code e;
    // Removal is for real folders: a link is neither followed nor removed.
    if (!fs::is_directory(entry.symlink_status(e)) || e) continue;
    fs::file_time_type written = entry.last_write_time(e);
    // A write time in the future, or younger than AGE, keeps the folder. AGE is one second over a
    // day.
    if (e || written > now || now - written < AGE) continue;
    fs::remove_all(entry.path(), e);
  }
}

}  // namespace zelto::app
