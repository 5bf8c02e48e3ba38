#pragma once
// D-Bus method calls from a desktop test. The call runs asynchronously while
// the test's loop turns, so a service in the same process (the tray) answers.
#include <chrono>
#include <string>

#include <gio/gio.h>

namespace zelto::test {

// The reply (owned by the caller), or throws with the D-Bus error text.
GVariant* dbus_call(const std::string& bus_name, const std::string& path, const std::string& interface,
                    const std::string& method, GVariant* parameters,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// One property through org.freedesktop.DBus.Properties.Get (owned by the caller).
GVariant* dbus_property(const std::string& bus_name, const std::string& path, const std::string& interface,
                        const std::string& name);

// A click on a com.canonical.dbusmenu entry, as a tray host sends it.
void dbusmenu_click(const std::string& bus_name, const std::string& menu_path, int id);

// The layout of a com.canonical.dbusmenu menu: a GetLayout reply (owned by the caller).
GVariant* dbusmenu_layout(const std::string& bus_name, const std::string& menu_path);

// The layout of a menu named by an item that has just registered, read as a
// tray host reads it. An indicator registers with the watcher and exports its
// menu each on its own (the menu's server waits for a bus connection of its
// own and exports the object when it has it, which a loaded machine delays),
// so a host listens for the menu's LayoutUpdated before it asks and asks
// again when the menu announces itself. This does the same until the object
// answers or `limit` passes, and throws with the last error then.
GVariant* dbusmenu_layout_when_exported(const std::string& bus_name, const std::string& menu_path,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zelto::test
