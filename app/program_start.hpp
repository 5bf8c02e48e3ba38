#pragma once
// A step of the program entry that runs before anything else: the web views'
// data folder, handed to the desktop as DesktopOptions::web_data_folder.
#include <filesystem>
#include <functional>

namespace zelto::app {

// The folder's name in the data directory, where the pages of earlier
// versions keep their local storage too.
inline constexpr const char* WEB_DATA_FOLDER_NAME = "webview2";

// Creates WEB_DATA_FOLDER_NAME in the data directory (the data directory
// first: a folder named by --data is first made here), both readable by the
// user alone; a failure is ignored. Returns the folder's path.
std::filesystem::path prepare_web_data_folder(const std::function<std::filesystem::path()>& data_dir_fn);
// The process-wide form (data_dir()).
std::filesystem::path prepare_web_data_folder();

}  // namespace zelto::app
