#include "app/files/file_desk.hpp"

#include "app/files/staging.hpp"
#include "core/files/page_path.hpp"
#include "core/util/error.hpp"
#include "platform/linux/desktop_files.hpp"

namespace zelto::app {

std::shared_ptr<FileDesk> make_file_desk(files::Disk disk, std::shared_ptr<platform::KnownFolders> folders,
                                         std::shared_ptr<platform::Trash> trash,
                                         std::shared_ptr<platform::Opener> opener, std::filesystem::path staging,
                                         rt::OutsideWork* outside) {
  auto desk = std::make_shared<FileDesk>();
  disk.set_places(disk.places().with_roots(known_place_roots(*folders)));
  desk->disk = disk;
  desk->folders = folders;
  desk->trash = trash;
  desk->opener = std::move(opener);
  desk->outside = outside;
  desk->host = std::make_shared<DesktopHost>(std::move(disk), std::move(folders), std::move(trash), outside);
  desk->opened = staging.parent_path();
  desk->staging = std::move(staging);
  return desk;
}

std::shared_ptr<FileDesk> make_linux_file_desk(const program::EnvLookup& env, rt::OutsideWork* outside) {
  return make_file_desk(files::Disk(), platform::make_xdg_known_folders(), platform::make_gio_trash(),
                        platform::make_xdg_opener(), staging_dir(env), outside);
}

rt::Place folder_place(const std::shared_ptr<FileDesk>& desk, const std::string& native) {
  if (desk) return desk->disk.place_of(native);
  return files::FolderPlaces().of(native);
}

std::string drive_form(const files::DriveMap& drives, const std::string& native) {
  std::optional<std::string> page = files::native_to_page(drives, native);
  if (!page) throw Error(files::PAGE_PATH_MISSING);
  return *page;
}

std::vector<std::string> drive_forms(const files::DriveMap& drives, const std::vector<std::string>& natives) {
  std::vector<std::string> out;
  out.reserve(natives.size());
  for (const auto& n : natives) out.push_back(drive_form(drives, n));
  return out;
}

std::string host_form(const files::DriveMap& drives, const std::string& drive_path) {
  return files::page_native(drives, drive_path);
}

std::string checked_host_path(const files::DriveMap& drives, const std::string& native) {
  return host_form(drives, drive_form(drives, native));
}

}  // namespace zelto::app
