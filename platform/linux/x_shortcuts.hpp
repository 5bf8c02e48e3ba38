#pragma once
// Global shortcuts on X11: each accelerator is a passive key grab on the root
// window, taken once per state of the lock keys (NumLock, CapsLock) so that a
// lit lock key does not hide the shortcut. Presses and releases reach the
// handler on the UI thread through a GDK event filter.
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// Needs an open GDK display (gtk_init done); UI thread only.
std::shared_ptr<Shortcuts> make_x_shortcuts();

// Whether a press of the shortcut still held, `gap_ms` after its last press,
// is the keyboard's auto-repeat: the first repeat comes after the repeat delay,
// the next ones at the repeat interval. A later press is a new one whose
// release went elsewhere: a grab that began while the keys were down (a
// screen locker, another program's, our own toolkit's) takes the release.
bool repeats_held_shortcut(std::uint32_t gap_ms, bool after_repeat, unsigned delay_ms, unsigned interval_ms);

// The X keysym of a KeyboardEvent.code name the accelerator grammar knows;
// 0 for an unknown name.
unsigned long keysym_of_code(const std::string& code);

// The modifier bit (ShiftMask .. Mod5Mask) that the key of a keysym such as
// Alt_L sits on in the display's modifier map, or `fallback`.
unsigned modifier_mask_of(_XDisplay* dpy, unsigned long keysym, unsigned fallback);

}  // namespace zelto::platform::linux_desktop
