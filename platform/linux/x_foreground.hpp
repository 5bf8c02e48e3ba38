#pragma once
// Other programs' windows on X11, each object on a server connection of its
// own (never GDK's): the window in front from the window manager's
// _NET_ACTIVE_WINDOW (else the input focus), activation by the EWMH client
// message, typing through XTest, the stream of _NET_ACTIVE_WINDOW changes, and
// the Super+V grab of the Win+V takeover.
//
// Requests on other clients' windows go through XCB with their errors checked
// by the caller, so a window that vanished is "not a window" and never reaches
// the process-wide Xlib error handler.
#include <memory>
#include <string>

#include "platform/foreground.hpp"

namespace zelto::platform::linux_desktop {

// Each opens its own connection to `display` (empty: $DISPLAY); null when the
// server cannot be reached.
std::shared_ptr<ForegroundWindows> make_x_foreground(const std::string& display = "");
std::shared_ptr<ForegroundWatch> make_x_foreground_watch(const std::string& display = "");
std::shared_ptr<SuperVGrab> make_x_super_v_grab(const std::string& display = "");

}  // namespace zelto::platform::linux_desktop
