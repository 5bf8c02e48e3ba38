#include "app/files/file_desk.hpp"

#include "app/files/staging.hpp"
#include "platform/linux/desktop_files.hpp"

namespace zelto::app {

std::shared_ptr<FileDesk> make_file_desk(files::Disk disk, std::shared_ptr<platform::KnownFolders> folders,
                                         std::shared_ptr<platform::Trash> trash,
                                         std::shared_ptr<platform::Opener> opener, std::filesystem::path staging) {
  auto desk = std::make_shared<FileDesk>();
  desk->disk = disk;
  desk->folders = folders;
  desk->trash = trash;
  desk->opener = std::move(opener);
  desk->host = std::make_shared<DesktopHost>(std::move(disk), std::move(folders), std::move(trash));
  desk->opened = staging.parent_path();
  desk->staging = std::move(staging);
  return desk;
}

std::shared_ptr<FileDesk> make_linux_file_desk(const program::EnvLookup& env) {
  return make_file_desk(files::Disk(), platform::make_xdg_known_folders(), platform::make_gio_trash(),
                        platform::make_xdg_opener(), staging_dir(env));
}

}  // namespace zelto::app
