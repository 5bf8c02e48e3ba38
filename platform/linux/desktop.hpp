#pragma once
// The program's desktop on Linux: the UI loop and, when a display could be
// opened, the web-view windows, the tray icon, global shortcuts and dialogs.
#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// Call once, on the main thread, which becomes the UI thread. The windows keep
// their pages' local storage in the folder WEBVIEW2_USER_DATA_FOLDER names
// (set by the program entry before this). Headless: only `ui` is set.
Desktop make_linux_desktop();

}  // namespace zelto::platform::linux_desktop
