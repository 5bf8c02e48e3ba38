#pragma once
// Notifications through org.freedesktop.Notifications on the session bus
// (GDBus). Each call opens its own connection to the bus the environment
// names at that moment, so no connection outlives a bus that went away.
#include <memory>

#include "platform/notifications.hpp"

namespace zelto::platform::linux_impl {

// The body is the lines joined by line feeds; it is escaped as XML only when
// the server announces "body-markup". No actions; expire timeout -1.
std::shared_ptr<Notifier> make_dbus_notifier(NotificationStyle style);

// The XML escape of the body: & < > and the double quote.
std::string xml_escape(const std::string& text);

}  // namespace zelto::platform::linux_impl
