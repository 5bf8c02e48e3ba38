/*
 * Builds the run's FileDesk and the path conversions its commands use. make_linux_file_desk reads
 * the optional ZELTO_FS_FAULTS text into two host-path-to-errno tables and wraps each non-empty
 * one in a hook that fs_fault_at answers. It hands the hooked disk and Trash to make_file_desk,
 * which adds the known folders as places and builds the DesktopHost over the same facilities.
 * drive_form and host_form convert between host paths and drive form, and checked_host_path chains
 * the two to normalise a page's path or refuse it.
 */
#include "app/files/file_desk.hpp"

#include <map>

#include "app/files/staging.hpp"
#include "core/json/reader.hpp"
#include "core/files/page_path.hpp"
#include "core/util/error.hpp"
#include "platform/linux/desktop_files.hpp"

namespace zelto::app {

std::shared_ptr<FileDesk> make_file_desk(files::Disk disk, std::shared_ptr<platform::KnownFolders> folders,
                                         std::shared_ptr<platform::Trash> trash,
                                         std::shared_ptr<platform::Opener> opener, std::filesystem::path staging,
                                         rt::OutsideWork* outside) {
  auto desk = std::make_shared<FileDesk>();
  // The known folders are set as roots before `disk` is copied into the desk and moved into the
  // host, so both see the same places.
  disk.set_places(disk.places().with_roots(known_place_roots(*folders)));
  desk->disk = disk;
  desk->folders = folders;
  desk->trash = trash;
  desk->opener = std::move(opener);
  desk->outside = outside;
  // `folders` and `trash` were copied into the desk above and are only moved here; moving them
  // first would leave the desk's pointers empty.
  desk->host = std::make_shared<DesktopHost>(std::move(disk), std::move(folders), std::move(trash), outside);
  // Taken from `staging` before the next line moves it away.
  desk->opened = staging.parent_path();
  desk->staging = std::move(staging);
  return desk;
}

namespace {

// Only unsigned JSON integers from 1 to 4095 count: 5 gives 5, while 0, 4096, -1 or "5" give
// nothing.
std::optional<int> errno_value(const json::Value& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 4095) return std::nullopt;
  return static_cast<int>(v.get<std::uint64_t>());
}

}  // namespace

FsFaults fs_faults_from_json(const std::string& text) {
  FsFaults out;
  json::Value faults;
  try {
    faults = json::parse(text);
  } catch (const std::exception&) {
    return out;
  }
  if (!faults.is_object()) return out;
  // A bare errno fills both tables, and an object with "trash" as its only key fills only the
  // Trash table. For example, {"/mnt/usb": 5, "/home/me/x": {"trash": 13}} gives disk {"/mnt/usb":
  // 5} and trash holding both paths.
  for (const auto& [path, value] : faults.items()) {
    // An empty key would be a prefix of every absolute path and fault all of them.
    if (path.empty()) continue;
    if (std::optional<int> err = errno_value(value)) {
      out.disk[path] = *err;
      out.trash[path] = *err;
    } else if (value.is_object() && value.size() == 1 && value.contains("trash")) {
      if (std::optional<int> only = errno_value(value["trash"])) out.trash[path] = *only;
    }
  }
  return out;
}

int fs_fault_at(const std::map<std::string, int>& faults, const std::string& native) {
  for (const auto& [path, err] : faults) {
    // Keys are visited in map order, so "/a" wins over "/a/b" for "/a/b/c". "/ab" is not below
    // "/a", because the next character must be "/" unless the key already ends in "/". Indexing at
    // path.size() is only reached when native is longer than path.
    if (native == path || (native.starts_with(path) && (path.ends_with("/") || native[path.size()] == '/'))) return err;
  }
  return 0;
}

std::shared_ptr<FileDesk> make_linux_file_desk(const program::EnvLookup& env, rt::OutsideWork* outside) {
  files::FaultHook disk_faults;
  std::function<int(const std::string&)> trash_faults;
  if (std::optional<std::string> text = env("ZELTO_FS_FAULTS")) {
    auto faults = std::make_shared<const FsFaults>(fs_faults_from_json(*text));
    // Hooks exist only for non-empty tables; the lambdas share one const table.
    if (!faults->disk.empty())
      disk_faults = [faults](files::FsCall, const std::string& native) { return fs_fault_at(faults->disk, native); };
    if (!faults->trash.empty())
      trash_faults = [faults](const std::string& native) { return fs_fault_at(faults->trash, native); };
  }
  return make_file_desk(files::Disk(files::DriveMap(), std::move(disk_faults)), platform::make_xdg_known_folders(),
                        platform::make_gio_trash(std::move(trash_faults)), platform::make_xdg_opener(),
                        staging_dir(env), outside);
}

rt::Place folder_place(const std::shared_ptr<FileDesk>& desk, const std::string& native) {
  if (desk) return desk->disk.place_of(native);
  // With no desk, a FolderPlaces that has no roots places the path by mounts alone.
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
  // One path that names no place throws and refuses the whole list.
  for (const auto& n : natives) out.push_back(drive_form(drives, n));
  return out;
}

std::string host_form(const files::DriveMap& drives, const std::string& drive_path) {
  return files::page_native(drives, drive_path);
}

std::string checked_host_path(const files::DriveMap& drives, const std::string& native) {
  // The round trip through drive form normalises the path: "/a/./b/../c" comes back as "/a/c".
  return host_form(drives, drive_form(drives, native));
}

}  // namespace zelto::app
