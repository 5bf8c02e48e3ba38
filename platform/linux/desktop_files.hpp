#pragma once
// The file facilities on a freedesktop desktop: known folders from the XDG
// user directories (GLib), the freedesktop Trash (GIO), xdg-open, and the
// file manager's org.freedesktop.FileManager1 interface on the session bus.
//
// GLib reads HOME and the XDG variables once per process, at its first use.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/files.hpp"

namespace zelto::platform {

std::shared_ptr<KnownFolders> make_xdg_known_folders();
// The Trash; `fault` (tests: the ZELTO_FS_FAULTS seam) may fail an item
// with a system error before GIO is asked, as GIO reports that error.
std::shared_ptr<Trash> make_gio_trash(std::function<int(const std::string&)> fault = {});
// xdg-open (or `program`) started through `spawn` (empty: a detached child
// reaped by the process's own thread); reveal asks FileManager1.ShowItems
// with the file's URI and opens the parent folder when that fails or takes
// longer than `dbus_timeout`. A relative path that begins with "-" goes to
// xdg-open with "./" in front, so that it is never read as an option.
std::shared_ptr<Opener> make_xdg_opener(SpawnDetached spawn = {},
                                        std::chrono::milliseconds dbus_timeout = std::chrono::seconds(5),
                                        std::string program = "xdg-open");

}  // namespace zelto::platform
