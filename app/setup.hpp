#pragma once
// The set-up step: runs once on the UI thread when the loop is ready. It
// loads the stores, starts the engine and waits for it, completes App, builds
// the tray, arms the hotkeys and the workers, and runs the launch's own
// command-line actions. An error text ends the program (panic log, status 101).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace zelto::app {

// Runs the steps in order; the first error ends the step with its text.
// `args` is the launch's command line (program path first), `cwd` its working
// folder. Starts the page host when ZELTO_PAGE_HOST=1.
std::optional<std::string> setup_app(const std::shared_ptr<App>& app, const std::vector<std::string>& args,
                                     const std::string& cwd);

}  // namespace zelto::app
