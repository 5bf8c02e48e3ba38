#pragma once
// Global shortcuts on X11: each accelerator is a passive key grab on the root
// window, taken once per state of the lock keys (NumLock, CapsLock) so that a
// lit lock key does not hide the shortcut. Presses and releases reach the
// handler on the UI thread through a GDK event filter.
#include <memory>

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// Needs an open GDK display (gtk_init done); UI thread only.
std::shared_ptr<Shortcuts> make_x_shortcuts();

// The X keysym of a KeyboardEvent.code name the accelerator grammar knows;
// 0 for an unknown name.
unsigned long keysym_of_code(const std::string& code);

}  // namespace zelto::platform::linux_desktop
