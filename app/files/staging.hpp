#pragma once
// The staging folder: copies of phone files that the file manager pulled to
// hand to other programs, removed again by the set-up step's clean-up.
#include <filesystem>

#include "core/program/process.hpp"

namespace zelto::app {

// The staging folder of phone files pulled by the file manager: a per-user
// cache folder, $XDG_CACHE_HOME/Kelvornad/out, else ~/.cache/Kelvornad/out.
std::filesystem::path staging_dir(const program::EnvLookup& env);

// One pass over the staging folder: every sub-folder last written at least
// 86,401 seconds before `now` (and not after it) is removed with everything
// in it. Plain files and symbolic links stay, and no link is followed.
// Every failure is ignored.
void clean_staging(const std::filesystem::path& dir, std::filesystem::file_time_type now);

}  // namespace zelto::app
