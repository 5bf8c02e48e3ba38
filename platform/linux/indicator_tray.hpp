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

// Replaces the indicator of a created tray by a new one with the same menu,
// check marks, icon and tooltip: what the tray does by itself when a tray
// host is on the bus and the icon still has not reached it after a few
// seconds. `tray` comes from make_indicator_tray.
void rebuild_indicator(Tray& tray);

}  // namespace zelto::platform::linux_desktop
