/*
 * Starts an external opener on a web address or a folder, detached and not awaited; a failure to
 * start becomes false.
 */
#include "core/shell/openers.hpp"

#include "core/proc/child.hpp"

namespace zelto::shell {

namespace {

bool start(const std::string& opener, std::string argument) {
  try {
    proc::spawn_detached(proc::Command{.program = opener, .args = {std::move(argument)}});
    return true;
  } catch (const proc::StartError&) {
    return false;
  }
}

}  // namespace

bool open_url(std::string_view url, const std::string& opener) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  return start(opener, std::string(url));
}

bool open_in_explorer(const std::filesystem::path& folder, const std::string& opener) {
  std::error_code ec;
  // A failure to create the folder only lands in ec; the opener is started either way.
  std::filesystem::create_directories(folder, ec);
  return start(opener, folder.string());
}

}  // namespace zelto::shell
