#pragma once
// The UI thread's loop on Linux. With a display, GTK 3 on its X11 backend
// (XWayland under Wayland: the clipboard and hotkey stand-ins speak X11); else
// a plain GLib main loop, so the engine, the send queue and the page host run
// headless while windows, tray, dialogs and shortcuts are skipped.
#include <memory>

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// Opens the display when it can (logging one line when it cannot) and returns
// the loop for the calling thread, which becomes the UI thread. Call once, on
// the main thread, before any other GTK call.
std::shared_ptr<UiLoop> make_ui_loop();

// A GLib loop without GTK, whatever the display: for tests and headless use.
std::shared_ptr<UiLoop> make_headless_loop();

}  // namespace zelto::platform::linux_desktop
