#include "app/files/pcfs_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "core/files/page_path.hpp"
#include "core/files/tree_ops.hpp"
#include "core/image/preview.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

std::optional<std::string> recycle_delete(platform::Trash& trash, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (std::optional<int> code = trash.trash(p)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(*code));
      return std::string("删除失败（0x") + hex + "）";
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> known_places(const platform::KnownFolders& folders,
                                                              const files::Disk& disk) {
  using platform::KnownFolder;
  static const std::pair<KnownFolder, const char*> PLACES[] = {
      {KnownFolder::desktop, "桌面"},   {KnownFolder::downloads, "下载"}, {KnownFolder::documents, "文档"},
      {KnownFolder::pictures, "图片"}, {KnownFolder::videos, "视频"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [folder, name] : PLACES) {
    std::optional<std::string> native = folders.path(folder);
    if (!native) continue;
    struct stat st;
    if (disk.stat(*native, st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::optional<std::string> page = files::native_to_page(disk.drives(), *native);
    if (!page) continue;
    out.emplace_back(name, *page);
  }
  return out;
}

namespace {

// A picture file larger than this is not read for a preview.
constexpr off_t MAX_PICTURE_BYTES = 256LL * 1024 * 1024;

}  // namespace

std::optional<std::vector<std::uint8_t>> file_preview(const files::Disk& disk, const std::string& native,
                                                      unsigned px) {
  files::UniqueFd fd;
  try {
    fd = files::open_regular(disk, native, O_RDONLY);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size > MAX_PICTURE_BYTES) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(MAX_PICTURE_BYTES)) return std::nullopt;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return image::picture_preview(bytes, px);
}

nlohmann::json DesktopHost::places() const {
  const files::WinPath home = files::home_place(disk().drives());
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& [name, path] : known_places(*folders_, disk())) {
    volumes.push_back(files::volume_object(name, path, 0, 0, "place"));
  }
  for (auto& v : files::drive_volumes(disk())) volumes.push_back(std::move(v));
  return {{"home", home.wire()}, {"volumes", std::move(volumes)}};
}

void DesktopHost::delete_paths(const std::vector<files::WinPath>& paths) const {
  std::vector<std::string> natives;
  for (const auto& p : paths) {
    auto native = disk().drives().to_native(p);
    if (!native) throw Error(files::PAGE_PATH_MISSING);
    natives.push_back(*native);
  }
  if (auto error = recycle_delete(*trash_, natives)) throw Error(*error);
}

std::optional<std::vector<std::uint8_t>> DesktopHost::thumbnail(const files::WinPath& path, unsigned px) const {
  auto native = disk().drives().to_native(path);
  if (!native) return std::nullopt;
  return file_preview(disk(), *native, px);
}

}  // namespace zelto::app
