#pragma once
// The file manager's commands on PC files and on a connected phone's files,
// and their registration with the dispatcher.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/files/file_desk.hpp"
#include "app/ipc/records.hpp"
#include "core/json/reader.hpp"
#include "core/ports/clipboard.hpp"
#include "core/rt/net.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

struct App;

// The commands below take and give host paths ("/home/me/a.txt"); a path
// that is relative or lies outside every drive names no place here and
// fails with "找不到这个位置" (see drive_form).

// {"home": the home folder, "places": [{name, path}] (the known folders that
// exist), "drives": [{name "C:", path: its host folder}] (each drive whose
// folder can be read)}. No receive folder.
json::Value local_places(const FileDesk& desk);
// {"path": the argument unchanged, "entries"} (files::local_list).
json::Value local_list(const FileDesk& desk, const std::string& path);
void local_paste(const FileDesk& desk, const std::vector<std::string>& paths, const std::string& dir, bool mv);
void local_rename(const FileDesk& desk, const std::string& path, const std::string& to);
void local_mkdir(const FileDesk& desk, const std::string& path);
// To the Trash; throws a UserError "删除失败：<words>" (recycle_failure_user_text)
// or zelto::Error "找不到这个位置".
void local_delete(FileDesk& desk, const std::vector<std::string>& paths);
// Hands the file to its program; a path that names no place is ignored.
void local_open(FileDesk& desk, const std::string& path);
// Shows the item in the file manager; a path that names no place is ignored.
// The command waits on the file manager's place of the outside pool: a
// refusal and a file manager that does not answer in FileDesk::reveal_answer
// are its errors.
void local_reveal(FileDesk& desk, const std::string& path);
// Pulls the phone files into the staging folder (files::stage_phone); their
// host paths.
net::awaitable<std::vector<std::string>> stage_phone(std::shared_ptr<FileDesk> desk,
                                                     std::shared_ptr<files::PhoneEngine> engine, std::string peer,
                                                     std::vector<ipc::PhoneFile> list);
// The file list of the clipboard for a paste (os_clip_files), or null; null
// too while a page of this program owns the clipboard (asked on the UI
// thread). The read waits for the owner's answer: on the outside pool.
net::awaitable<json::Value> clip_files(std::shared_ptr<platform::UiLoop> ui,
                                       std::shared_ptr<platform::WindowShell> windows, std::shared_ptr<FileDesk> desk,
                                       std::optional<ports::ClipboardHandle> clipboard, std::uint64_t since);
// The host paths of stage_phone's drive-form answers; a path it gave as a
// host path already (outside every drive) is kept.
std::vector<std::string> staged_host_paths(const files::DriveMap& drives, std::vector<std::string> staged);

// Registers open_files and the local_*, phone_*, os_* and stage_phone commands.
void register_file_commands(App& app);
// The file-job worker and the staging table, as the shell's services.
void wire_file_services(App& app);

// The file-job worker over the application's job list, as a task on the
// runtime (the shell's run_file_jobs, started by queue_add).
void run_file_jobs(std::shared_ptr<App> app);

}  // namespace zelto::app
