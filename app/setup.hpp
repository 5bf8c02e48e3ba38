#pragma once
// The set-up step: runs once on the UI thread when the loop is ready. It
// loads the stores, starts the engine and waits for it, completes App, builds
// the tray, arms the hotkeys and the workers, and runs the launch's own
// command-line actions. An error text ends the program (panic log, status 101).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace zelto::app {

// The staging folder of phone files pulled by the file manager: a per-user
// cache folder, $XDG_CACHE_HOME/Kelvornad/out, else ~/.cache/Kelvornad/out.
std::filesystem::path staging_dir(const program::EnvLookup& env);

// One pass over the staging folder: every sub-folder last written at least
// 86,401 seconds before `now` (and not after it) is removed with everything
// in it. Plain files and symbolic links stay, and no link is followed.
// Every failure is ignored.
void clean_staging(const std::filesystem::path& dir, std::filesystem::file_time_type now);

// Runs the steps in order; the first error ends the step with its text.
// `args` is the launch's command line (program path first), `cwd` its working
// folder. Starts the page host when ZELTO_PAGE_HOST=1.
std::optional<std::string> setup_app(const std::shared_ptr<App>& app, const std::vector<std::string>& args,
                                     const std::string& cwd);

}  // namespace zelto::app
