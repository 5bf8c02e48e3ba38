#pragma once
// Handing an address to the default browser and a folder to the file
// manager, through xdg-open by argument vector; not waited for.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelto::shell {

// Only addresses that begin with "https://" or "http://" are opened; anything
// else, and a failure to start, is ignored. False when nothing was started.
bool open_url(std::string_view url, const std::string& opener = "xdg-open");

// Creates the folder with its parents (failures ignored), then opens it.
bool open_in_explorer(const std::filesystem::path& folder, const std::string& opener = "xdg-open");

}  // namespace zelto::shell
