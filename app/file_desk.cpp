/*
 * Assembles a FileDesk from a disk, known folders, trash, opener and staging folder, and gives its
 * DesktopHost the same disk, folders and trash. The folder for opened files is the staging
 * folder's parent. The Linux builder plugs in XDG folders, GIO trash and an XDG opener that
 * launches programs detached.
 */
#include "app/file_desk.hpp"

#include "app/setup.hpp"
#include "core/proc/child.hpp"
#include "platform/linux/desktop_files.hpp"

namespace zelto::app {

std::shared_ptr<FileDesk> make_file_desk(files::Disk disk, std::shared_ptr<platform::KnownFolders> folders,
                                         std::shared_ptr<platform::Trash> trash,
                                         std::shared_ptr<platform::Opener> opener, std::filesystem::path staging) {
  auto desk = std::make_shared<FileDesk>();
  // These are copied into the desk before being moved into the host below; reordering would hand
  // the desk moved-from values.
  desk->disk = disk;
  desk->folders = folders;
  desk->trash = trash;
  desk->opener = std::move(opener);
  desk->host = std::make_shared<DesktopHost>(std::move(disk), std::move(folders), std::move(trash));
  // Read before staging is moved on the next line.
  desk->opened = staging.parent_path();
  desk->staging = std::move(staging);
  return desk;
}

std::shared_ptr<FileDesk> make_linux_file_desk(const program::EnvLookup& env) {
  auto spawn = [](const std::vector<std::string>& argv) {
    // An empty command has no program to run and is ignored.
    if (argv.empty()) return;
    proc::Command cmd;
    cmd.program = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    try {
      proc::spawn_detached(cmd);
    } catch (const proc::StartError&) {
      // Nothing to open with: as on a desktop without a handler.
    }
  };
  return make_file_desk(files::Disk(), platform::make_xdg_known_folders(), platform::make_gio_trash(),
                        platform::make_xdg_opener(spawn), staging_dir(env));
}

}  // namespace zelto::app
