#pragma once
// The file manager's desktop side for the whole run: the drive map every PC
// path goes through, the desktop's file facilities, the file host a
// browsing device uses, the staged copies of phone files, and the folders
// phone files are pulled into.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/files/pcfs_host.hpp"
#include "core/phone_files/phone_commands.hpp"
#include "core/program/process.hpp"
#include "platform/files.hpp"

namespace zelto::app {

struct FileDesk {
  files::Disk disk;
  std::shared_ptr<platform::KnownFolders> folders;
  std::shared_ptr<platform::Trash> trash;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<const DesktopHost> host;
  // Staged: the copies of phone files handed to other programs.
  std::shared_ptr<files::Staged> staged = std::make_shared<files::Staged>();
  files::PhoneTimings phone_timings;
  // Kelvornad/out: staged files; Kelvornad: files opened from the phone.
  std::filesystem::path staging;
  std::filesystem::path opened;
  // Where the commands on the PC's folders wait (none: on the caller's thread).
  rt::OutsideWork* outside = nullptr;
  // How long the places may take to say whether they are there, and a folder
  // to list itself, before the page is told that they do not answer.
  rt::Duration place_answer = std::chrono::seconds(3);
  rt::Duration list_answer = std::chrono::seconds(5);
  // How long the file manager may take to show an item: beyond the opener's
  // own wait for it (5 s), after which the opener shows the folder instead.
  rt::Duration reveal_answer = std::chrono::seconds(8);
};

// A desk over these facilities; `staging` is the staging folder, whose parent
// takes the files opened from a phone. The known folders become places of
// their own (files::FolderPlaces) beside the disk's mounts; work on them runs
// on `outside`.
std::shared_ptr<FileDesk> make_file_desk(files::Disk disk, std::shared_ptr<platform::KnownFolders> folders,
                                         std::shared_ptr<platform::Trash> trash,
                                         std::shared_ptr<platform::Opener> opener, std::filesystem::path staging,
                                         rt::OutsideWork* outside = nullptr);

// The desk of this desktop: XDG folders, the GIO Trash, xdg-open and the file
// manager's D-Bus interface, the default drive map (C: is "/").
// Test seam ZELTO_FS_FAULTS: a JSON object of host paths, each with an
// errno value: the desk's every file-system call and Trash request on that
// path or below it fails with that error (as a mount that went away does);
// or with {"trash": errno}: only the Trash's.
std::shared_ptr<FileDesk> make_linux_file_desk(const program::EnvLookup& env, rt::OutsideWork* outside);

// The seam's tables, host path -> errno: of the disk's calls, of the Trash.
struct FsFaults {
  std::map<std::string, int> disk;
  std::map<std::string, int> trash;
};
// Entries whose value is neither form (an errno is 1 to 4095) are left out,
// and so is everything of a text that is no JSON object.
FsFaults fs_faults_from_json(const std::string& text);
// The error for a host path: that of the first entry it is, or lies below;
// 0 for none.
int fs_fault_at(const std::map<std::string, int>& faults, const std::string& native);

// Where work on a host path waits: the desk's places (its known folders and
// the mounts), or the mounts alone without a desk.
rt::Place folder_place(const std::shared_ptr<FileDesk>& desk, const std::string& native);

// Our pages name PC files by their host paths, as the user knows them; the
// file operations and the job list work on the drive form the phones speak
// ("C:\Users\me"). These convert at the pages' boundary.
//
// The drive form of an absolute host path inside a mapped drive ("." and
// ".." taken lexically); throws zelto::Error "找不到这个位置" for a relative
// path, one outside every drive, or a name the drive form cannot carry
// (not UTF-8, or holding a backslash).
std::string drive_form(const files::DriveMap& drives, const std::string& native);
std::vector<std::string> drive_forms(const files::DriveMap& drives, const std::vector<std::string>& natives);
// The host path of a drive-form path; throws zelto::Error "找不到这个位置"
// when its drive is not mapped.
std::string host_form(const files::DriveMap& drives, const std::string& drive_path);
// The host path the page gave, normalised ("/a/./b/../c" is "/a/c"), under
// the same refusals as drive_form.
std::string checked_host_path(const files::DriveMap& drives, const std::string& native);

}  // namespace zelto::app
