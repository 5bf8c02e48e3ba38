#pragma once
// The tray icon as a StatusNotifierItem (libayatana-appindicator3) with a GTK
// menu exported over com.canonical.dbusmenu. An indicator has no primary
// activation: the host opens the menu on a click, and a middle click
// (SecondaryActivate) is the icon's own activation.
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// `id` names the item on the bus. UI thread only.
std::shared_ptr<Tray> make_indicator_tray(const std::string& id);

}  // namespace zelto::platform::linux_desktop
