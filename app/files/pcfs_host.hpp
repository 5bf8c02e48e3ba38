#pragma once
// The desktop program's file-system host for browsing devices: the user's
// known folders and the drives as starting places, deletion to the Trash,
// and previews of pictures. Also the two building blocks the file manager's
// own commands share with it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/pcfs_host.hpp"
#include "platform/files.hpp"

namespace zelto::app {

// Moves each host path to the Trash, in order; the first failure stops with
// "删除失败（0x<code in lower-case hexadecimal>）". An empty list succeeds
// without asking the Trash.
std::optional<std::string> recycle_delete(platform::Trash& trash, const std::vector<std::string>& paths);

// The five places ("桌面", "下载", "文档", "图片", "视频") as (name, page path),
// each left out when it is not set, not an existing folder, or outside
// every drive.
std::vector<std::pair<std::string, std::string>> known_places(const platform::KnownFolders& folders,
                                                              const files::Disk& disk);

// JPEG bytes of a preview of a regular file, or none (also for FIFOs and
// devices, which are not opened, and for files too large to be pictures).
std::optional<std::vector<std::uint8_t>> file_preview(const files::Disk& disk, const std::string& native,
                                                      unsigned px);

class DesktopHost final : public files::PcfsHost {
 public:
  DesktopHost(files::Disk disk, std::shared_ptr<const platform::KnownFolders> folders,
              std::shared_ptr<platform::Trash> trash)
      : PcfsHost(std::move(disk)), folders_(std::move(folders)), trash_(std::move(trash)) {}

  // {"home", "volumes": the places (kind "place", sizes 0), then the drives}.
  nlohmann::json places() const override;
  void delete_paths(const std::vector<files::WinPath>& paths) const override;
  std::optional<std::vector<std::uint8_t>> thumbnail(const files::WinPath& path, unsigned px) const override;

 private:
  std::shared_ptr<const platform::KnownFolders> folders_;
  std::shared_ptr<platform::Trash> trash_;
};

}  // namespace zelto::app
