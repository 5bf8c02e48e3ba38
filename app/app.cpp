/*
 * Builds App's shell parts and its helpers. Each helper uses a hook that a test or the set-up step
 * may set, and falls back to the program-wide default when the hook is empty.
 */
#include "app/app.hpp"

#include "core/program/data_dir.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/desktop_files.hpp"

namespace zelto::app {

// Members start in declaration order, so the dispatcher exists before the bridge that takes it.
App::App(platform::Desktop desktop_in, rt::Runtime& runtime_in)
    : desktop(std::move(desktop_in)),
      runtime(runtime_in),
      dispatcher(std::make_shared<ipc::Dispatcher>(desktop.ui, runtime.executor())),
      bridge(std::make_shared<PageBridge>(desktop.ui, desktop.windows, dispatcher)),
      opener(platform::make_xdg_opener()) {
  // Forwards to log(), so a log_fn set after construction still takes effect.
  services.log = [this](std::string_view message) { log(message); };
  // App outlives its dispatcher and every handler in it.
  dispatcher->set_log([this](std::string_view message) { log(message); });
}

void App::log(std::string_view message) const {
  if (log_fn)
    log_fn(message);
  else
    program::app_log(message);
}

void App::stderr_line(std::string_view text) const {
  if (stderr_fn)
    stderr_fn(text);
  else
    program::stderr_line(text);
}

void App::message_box(const std::string& title, const std::string& text) const {
  // Without dialog support the box becomes one "title: text" line on the standard error stream.
  if (desktop.dialogs)
    desktop.dialogs->message_box(title, text);
  else
    program::stderr_line(title + ": " + text);
}

std::filesystem::path App::data_directory() const { return data_dir ? data_dir() : program::data_dir(); }

std::shared_ptr<platform::DesktopEntries> App::desktop_entries() const {
  // A start from an entry keeps the data folder this instance was given.
  std::error_code ec;
  // The error_code form leaves cwd empty instead of throwing when the current folder cannot be
  // read.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return platform::linux_desktop::make_xdg_desktop_entries(
      {platform::linux_desktop::entry_executable(program::current_exe(), program::process_args(), cwd, env),
       platform::linux_desktop::kept_options(program::process_args(), env, cwd)},
      env);
}

}  // namespace zelto::app
