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
#include "core/rt/outside.hpp"
#include "core/util/os_error.hpp"
#include "platform/files.hpp"

namespace zelto::app {

// Moves each host path to the Trash, in order; the first failure stops it
// and is returned. An empty list succeeds without asking the Trash.
std::optional<platform::TrashFailure> recycle_delete(platform::Trash& trash, const std::vector<std::string>& paths);
// A failure as a device is told it: "删除失败（0x<code in lower-case
// hexadecimal>）".
std::string recycle_failure_text(const platform::TrashFailure& failure);
// As the desktop's user reads it: "删除失败：" and the program's words for
// the system error (os_error_words), the desktop's message and code as
// detail.
UserText recycle_failure_user_text(const platform::TrashFailure& failure);

// Asks each folder, each on the outside pool for its own place and all at
// once, whether it is a folder; waits for the answers until `give_up`. A
// folder that has not answered by then (or whose place is full) is one that
// `did not answer`. Without a pool, asks each in turn on the caller's thread.
struct FolderAnswer {
  bool answered = false;
  bool folder = false;
};
std::vector<FolderAnswer> ask_folders(rt::OutsideWork* outside, const files::Disk& disk,
                                      const std::vector<std::string>& natives, rt::Duration give_up);

// One of the five places ("桌面", "下载", "文档", "图片", "视频"): its page path,
// and whether it answered in time.
struct KnownPlace {
  std::string name;
  std::string path;
  bool answered = true;
};
// The places that are set and lie inside a drive, each left out when it
// answered that it is no existing folder (ask_folders).
std::vector<KnownPlace> known_places(const platform::KnownFolders& folders, const files::Disk& disk,
                                     rt::OutsideWork* outside, rt::Duration give_up);
// The known folders as roots of places (files::FolderPlaces), by their names.
std::vector<files::FolderPlaces::Root> known_place_roots(const platform::KnownFolders& folders);

// JPEG bytes of a preview of a regular file, or none (also for FIFOs and
// devices, which are not opened, and for files too large to be pictures).
std::optional<std::vector<std::uint8_t>> file_preview(const files::Disk& disk, const std::string& native,
                                                      unsigned px);

class DesktopHost final : public files::PcfsHost {
 public:
  DesktopHost(files::Disk disk, std::shared_ptr<const platform::KnownFolders> folders,
              std::shared_ptr<platform::Trash> trash, rt::OutsideWork* outside = nullptr)
      : PcfsHost(std::move(disk)), folders_(std::move(folders)), trash_(std::move(trash)), outside_(outside) {}

  // How long the places may take to answer a device's question.
  static constexpr rt::Duration PLACES_ANSWER = std::chrono::seconds(3);

  // {"home", "volumes": the places (kind "place", sizes 0), then the drives};
  // a place that does not answer in time is left out.
  nlohmann::json places() const override;
  void delete_paths(const std::vector<files::WinPath>& paths) const override;
  std::optional<std::vector<std::uint8_t>> thumbnail(const files::WinPath& path, unsigned px) const override;

 private:
  std::shared_ptr<const platform::KnownFolders> folders_;
  std::shared_ptr<platform::Trash> trash_;
  rt::OutsideWork* outside_;
};

}  // namespace zelto::app
