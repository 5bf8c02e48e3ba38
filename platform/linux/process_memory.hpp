#pragma once
// What the long-lived tray program does about its own memory on Linux.
#include <cstddef>

namespace zelto::platform::linux_desktop {

// Rendering settings for GTK and WebKit, made before GTK opens the display;
// each is left alone when the environment already sets it. The pages reach
// their windows through shared memory, so GTK never needs GL and does not load
// the GL driver (tens of MiB, and a slower first show); WebKit's memory
// pressure thread, which polls the memory figures for as long as the program
// runs, is off: the program ends its pages itself once they are hidden. The
// programs it starts get these variables as the user left them. Call on the
// main thread before any other GTK or WebKit call.
void prefer_lean_rendering();

// Gives back what the idle program holds but does not use: freed heap goes
// back to the system, and the pages of read-only file mappings (library code
// and constants) that no other process maps are reclaimed; they are read again
// when next used. Returns the bytes of pages reclaimed (0 where the kernel
// cannot).
std::size_t give_back_idle_memory();

}  // namespace zelto::platform::linux_desktop
