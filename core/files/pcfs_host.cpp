/*
 * Implements PlainHost, the PcfsHost that needs only the file system. The roots reply is built
 * from the home folder and the drive map, deletion removes whole trees, and no thumbnails are ever
 * made.
 */
#include "core/files/pcfs_host.hpp"

#include <cstdlib>
#include <system_error>

#include "core/files/tree_ops.hpp"
#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::files {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

WinPath home_place(const DriveMap& drives) {
  std::string value = env_text("USERPROFILE").value_or(env_text("HOME").value_or("/"));
  // A Windows-shaped value that validate_path refuses falls through and is tried as a host path.
  if (drive_prefix_length(value) > 0) {
    try {
      return validate_path(value);
    } catch (const Error&) {
    }
  }
  if (auto wire = drives.to_wire(value)) return *wire;
  if (!drives.drives().empty()) return WinPath{drives.drives().begin()->first, {}};
  // With no drives mapped at all, the result is an empty WinPath.
  return WinPath{};
}

nlohmann::json volume_object(const std::string& name, const std::string& path, std::uint64_t total,
                             std::uint64_t free, const std::string& kind) {
  return {{"name", name}, {"path", path}, {"total", total}, {"free", free}, {"kind", kind}};
}

nlohmann::json drive_volumes(const Disk& disk) {
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& [letter, folder] : disk.drives().drives()) {
    struct stat st;
    // A drive whose folder cannot be stat'ed is left out entirely, while a failing statvfs only
    // leaves its sizes at 0.
    if (disk.stat(folder, st) != 0) continue;
    std::uint64_t total = 0, free = 0;
    struct statvfs vfs;
    if (disk.statvfs(folder, vfs) == 0) {
      // The block count is widened before multiplying: 1,000,000 blocks of 4096 bytes gives
      // 4,096,000,000, which exceeds 32 bits. f_bavail counts only the blocks available to
      // unprivileged users.
      total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    WinPath root{letter, {}};
    volumes.push_back(volume_object(std::string{letter, ':'}, root.wire(), total, free, "drive"));
  }
  return volumes;
}

nlohmann::json PlainHost::places() const {
  WinPath home = home_place(disk().drives());
  nlohmann::json volumes = nlohmann::json::array();
  // The home entry comes first, with kind "place" and sizes 0, followed by one entry per readable
  // drive.
  volumes.push_back(volume_object("主目录", home.wire(), 0, 0, "place"));
  for (auto& v : drive_volumes(disk())) volumes.push_back(std::move(v));
  return {{"home", home.wire()}, {"volumes", volumes}};
}

void PlainHost::delete_paths(const std::vector<WinPath>& paths) const {
  for (const auto& p : paths) {
    try {
      // On the first failure the remaining paths are not touched, and those already removed stay
      // removed.
      remove_tree(disk(), disk().native(p));
    } catch (const std::system_error& e) {
      throw Error(io_error_text(e));
    }
  }
}

std::optional<std::vector<std::uint8_t>> PlainHost::thumbnail(const WinPath&, unsigned) const {
  return std::nullopt;
}

}  // namespace zelto::files
