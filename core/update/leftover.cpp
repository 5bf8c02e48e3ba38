/*
 * Builds the update leftover path by appending ".old" to the executable path, and deletes that
 * file while ignoring any error.
 */
#include "core/update/leftover.hpp"

namespace zelto::update {

namespace fs = std::filesystem;

fs::path update_leftover_path(const fs::path& exe) {
  fs::path old = exe;
  old += ".old";
  return old;
}

void remove_update_leftover(const std::optional<fs::path>& exe) {
  if (!exe || exe->empty()) return;
  std::error_code ec;
  fs::remove(update_leftover_path(*exe), ec);
}

}  // namespace zelto::update
