#pragma once
// Notifications through org.freedesktop.Notifications on the session bus
// (GDBus). One connection for the whole run, to the bus the environment
// names: it is made on first use and made again only when that bus went away
// or the environment names another. Calls are made one at a time, each with
// a deadline, so a notification server that never answers holds nothing but
// the caller for that long.
#include <chrono>
#include <memory>
#include <string>

#include "platform/notifications.hpp"

namespace zelto::platform::linux_impl {

// The title goes as one line of plain text: the notification protocol makes the
// summary plain text, and the servers show it so (GNOME Shell and dunst
// escape it themselves), so markup there would show as entities. The body is
// the lines joined by line feeds, escaped as markup when the server announces
// "body-markup". Both are cleaned by the rule for texts from outside
// (core/util/clean_text.hpp) and capped. No actions; expire timeout -1.
std::shared_ptr<Notifier> make_dbus_notifier(NotificationStyle style,
                                             std::chrono::milliseconds call_deadline = std::chrono::seconds(5));

}  // namespace zelto::platform::linux_impl
