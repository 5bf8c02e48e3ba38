#pragma once
// The file manager's commands on PC files and on a connected phone's files,
// and their registration with the dispatcher.
#include <string>
#include <vector>

#include "app/files/file_desk.hpp"
#include "core/json/reader.hpp"

namespace zelto::app {

struct App;

// {"home", "places": [{name, path}] (the known folders), "drives": [{name
// "C:", path "C:\"}] (each drive whose folder can be read)}. No receive folder.
json::Value local_places(const FileDesk& desk);
// To the Trash; throws zelto::Error "删除失败（0x…）" or, for a path that
// names no place here, "找不到这个位置".
void local_delete(FileDesk& desk, const std::vector<std::string>& paths);
// Hands the file to its program; a path that names no place is ignored.
void local_open(FileDesk& desk, const std::string& path);
// Shows the item in the file manager; a path that names no place is ignored.
void local_reveal(FileDesk& desk, const std::string& path);

// Registers the local_*, phone_*, os_* and stage_phone commands.
void register_file_commands(App& app);

// The file-job worker over the application's job list, as a task on the
// runtime (the shell's run_file_jobs, started by queue_add).
void run_file_jobs(std::shared_ptr<App> app);

}  // namespace zelto::app
