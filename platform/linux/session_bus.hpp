#pragma once
// Whether this login has a session bus. GLib and libdbus look for one in
// DBUS_SESSION_BUS_ADDRESS, then in $XDG_RUNTIME_DIR/bus, and as a last
// resort start a bus of their own with dbus-launch (which may be missing, and
// whose bus would outlive the program). A desktop without a session bus is a
// normal start for us: no tray icon, no desktop notifications, no keyring.
#include <functional>
#include <optional>
#include <string>

namespace zelto::platform::linux_desktop {

// Where the session bus is, from these variables (empty counts as unset);
// none when there is no address and $XDG_RUNTIME_DIR/bus is not a socket of
// this user.
std::optional<std::string> find_session_bus(const std::function<std::optional<std::string>(const char*)>& env);

// Looks for the session bus in this process's environment. Without one, the
// address is set to one that no library can connect to or launch, and the
// accessibility bridge (which would look for a bus of its own) is left out,
// so that nothing starts dbus-launch. Call before GTK and before any thread
// reads the environment. Returns whether there is a bus.
bool settle_session_bus();

}  // namespace zelto::platform::linux_desktop
