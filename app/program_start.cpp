#include "app/program_start.hpp"

#include "core/program/data_dir.hpp"

namespace zelto::app {

namespace fs = std::filesystem;

fs::path prepare_web_data_folder(const std::function<fs::path()>& data_dir_fn) {
  const fs::path data = data_dir_fn();
  program::make_private_folder(data);  // a data folder named by --data is first made here
  // One that was already there, empty, is the user's alone before anything goes in.
  program::protect_data_dir(data);
  fs::path folder = data / WEB_DATA_FOLDER_NAME;
  program::make_private_folder(folder);
  return folder;
}

fs::path prepare_web_data_folder() {
  return prepare_web_data_folder([] { return program::data_dir(); });
}

}  // namespace zelto::app
