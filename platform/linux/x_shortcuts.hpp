#pragma once
// Global shortcuts on X11: each accelerator is a passive key grab on the root
// window, taken once per state of the lock keys (NumLock, CapsLock) so that a
// lit lock key does not hide the shortcut. Presses and releases reach the
// handler on the UI thread through a GDK event filter.
#include <memory>
#include <string>

struct _XDisplay;

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// Needs an open GDK display (gtk_init done); UI thread only.
std::shared_ptr<Shortcuts> make_x_shortcuts();

// The X keysym of a KeyboardEvent.code name the accelerator grammar knows;
// 0 for an unknown name.
unsigned long keysym_of_code(const std::string& code);

// The modifier bit (ShiftMask .. Mod5Mask) that the key of a keysym such as
// Alt_L sits on in the display's modifier map, or `fallback`.
unsigned modifier_mask_of(_XDisplay* dpy, unsigned long keysym, unsigned fallback);

}  // namespace zelto::platform::linux_desktop
