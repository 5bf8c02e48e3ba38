#pragma once
// The program's desktop on Linux: the UI loop and, when a display could be
// opened, the web-view windows, the tray icon, global shortcuts and dialogs.
#include <string>

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

struct DesktopOptions {
  // Where the windows keep their pages' local storage and caches (the program
  // entry prepares it); empty: nothing is kept on disk.
  std::string web_data_folder;
};

// Call once, on the main thread, which becomes the UI thread. Headless: only
// `ui` is set.
Desktop make_linux_desktop(const DesktopOptions& options);

}  // namespace zelto::platform::linux_desktop
