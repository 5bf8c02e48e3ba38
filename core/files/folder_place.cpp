/*
 * Decides which rt::Place work on a host path waits on. FolderPlaces::of takes the deepest mount
 * point holding the path, by default read fresh from /proc/self/mountinfo on each call. A
 * configured root of equal or greater depth then replaces it and supplies its own name.
 * mount_points pulls the fifth field of each mountinfo line and decodes its backslash-octal
 * escapes.
 */
#include "core/files/folder_place.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelto::files {

namespace {

// `folder` holds `path` (itself or below it), compared by whole pieces.
bool holds(const std::string& folder, const std::string& path) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  // A match must end at a piece boundary: "/mnt" holds "/mnt" and "/mnt/a" but not "/mntx"; a
  // folder ending in "/", such as "/", holds every path it prefixes.
  if (path.size() == folder.size() || folder.back() == '/') return true;
  return path[folder.size()] == '/';
}

std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      bool octal = digits.size() == 3;
      for (char c : digits) octal = octal && c >= '0' && c <= '7';
      if (octal) {
        // Three octal digits give one byte: "\040" becomes 0*64 + 4*8 + 0 = 32, a space.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> mount_points(std::string_view mountinfo) {
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // id parent major:minor root mount-point ...
    std::size_t at = 0;
    // Passing four spaces lands on the fifth field, the mount point; lines with fewer fields are
    // skipped below.
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos || at >= line.size()) continue;
    const std::size_t stop = line.find(' ', at);
    std::string point = unescape_octal(line.substr(at, stop == std::string_view::npos ? line.npos : stop - at));
    if (!point.empty() && point[0] == '/') out.push_back(std::move(point));
  }
  return out;
}

std::vector<std::string> own_mount_points() {
  // /proc answers from the kernel's own table: reading it never waits on a mount.
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"/"};
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of file or any other error ends the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t(16) << 20)) break;
  }
  ::close(fd);
  std::vector<std::string> points = mount_points(text);
  // With nothing usable read, "/" is the only mount point.
  if (points.empty()) points.push_back("/");
  return points;
}

FolderPlaces::FolderPlaces(std::vector<Root> roots, MountTable mounts) : roots_(std::move(roots)), mounts_(std::move(mounts)) {
  for (Root& r : roots_) r.path = without_trailing_slash(r.path);
  // An empty table falls back to the system's own mounts.
  if (!mounts_) mounts_ = own_mount_points;
}

FolderPlaces FolderPlaces::with_roots(std::vector<Root> more) const {
  std::vector<Root> all = roots_;
  for (Root& r : more) all.push_back(std::move(r));
  return FolderPlaces(std::move(all), mounts_);
}

rt::Place FolderPlaces::of(const std::string& native) const {
  std::string best = "/";
  std::string name = "/";
  for (const std::string& point : mounts_()) {
    const std::string p = without_trailing_slash(point);
    // A mount must be strictly longer than "/" to be chosen, and its place name is its own path.
    if (holds(p, native) && p.size() > best.size()) best = name = p;
  }
  for (const Root& r : roots_) {
    // >= lets a root at the same folder as a mount win and name the place: mount "/mnt/usb" with
    // root {"/mnt/usb","USB"} gives "/mnt/usb/a" the place folder:/mnt/usb named USB.
    if (holds(r.path, native) && r.path.size() >= best.size()) {
      best = r.path;
      name = r.name;
    }
  }
  return rt::Place{"folder:" + best, name};
}

}  // namespace zelto::files
