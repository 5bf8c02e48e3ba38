#pragma once
// Files handed to other programs and taken from them: a drag of files out
// of a window, a file list written to the desktop clipboard, and the file
// list another program put there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/call.hpp"
#include "core/files/drive_map.hpp"
#include "core/json/reader.hpp"
#include "core/ports/clipboard.hpp"
#include "core/rt/net.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

// The file URIs of host paths; "找不到这个位置" for one that names no place
// (see drive_form).
std::vector<std::string> file_uris_of(const files::DriveMap& drives, const std::vector<std::string>& paths);

// The clipboard write of a file list: text/uri-list and
// x-special/gnome-copied-files ("copy"), and no text target.
ports::ClipWrite file_list_write(const std::vector<std::string>& uris);

// Writes the file list; the listener's number for the write. Throws
// zelto::Error when there is no clipboard to write to.
std::uint64_t os_copy(const std::optional<ports::ClipboardHandle>& clipboard, const files::DriveMap& drives,
                      const std::vector<std::string>& paths);

// Null while the clipboard still holds the write `since`; else the host
// paths of the files another program put there that lie inside a drive, or
// null when there are none.
// Blocks until the listener has read the clipboard (its time limits hold).
json::Value os_clip_files(const std::optional<ports::ClipboardHandle>& clipboard, const files::DriveMap& drives,
                          std::uint64_t since, const std::string& hostname);

// This machine's host name, as file URIs may name it.
std::string host_name();

// Drags the files out of the calling window: false at once when button 1 is
// up; true once the drag ended. A caller that is not a window, or a desktop
// without windows, gets an error.
net::awaitable<bool> os_drag(std::shared_ptr<platform::UiLoop> ui, std::shared_ptr<platform::WindowShell> windows,
                             ipc::Caller caller, std::vector<std::string> uris);

// The text of a call from something that is not a window.
inline constexpr const char* NOT_A_WINDOW = "只能从窗口中调用";

}  // namespace zelto::app
