#pragma once
// Web-view windows on GTK 3 and WebKitGTK: one GtkWindow holding one
// WebKitWebView per label. Pages come only from the program's own files,
// served as zelto://app/<file>; a view never leaves that scheme and never
// opens another window. Each view gets the bridge script at document start;
// its frames arrive through the script message handler "zelto" and go back
// through window.__zeltoBridge.deliver(frameText). A view whose web process
// ends (a crash, the memory limit) loads its page again, unless it keeps
// ending within a minute. A window whose WindowSpec asks for it lets its view go when
// hidden (its web process ends with it, which is no crash) and builds a new
// one when shown. A window whose view is new is mapped once its page has
// loaded (shown as it is 3 s after it was asked to, whatever its page), never as the
// plain box a view without its page is; one whose WindowSpec says its page tells
// when it has drawn waits for that instead (10 s at most). While no window has
// a view, no WebKit process runs: the web context, and with it the network
// process, goes a second after the last view. A window hidden and shown again is
// mapped where it stood, at its size, its minimum lowered to a smaller work
// area so that it never sticks out of it. Files dragged onto a window
// reach its page as the events window:drag-enter, window:drag-over,
// window:drag-leave and window:drop.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/files/drive_map.hpp"
#include "platform/desktop.hpp"
#include "platform/web_assets.hpp"

namespace zelto::platform::linux_desktop {

inline constexpr const char* PAGE_SCHEME = "zelto";
inline constexpr const char* PAGE_ORIGIN = "zelto://app/";

// The bytes of one of the program's page files by its exact name, or none
// (find_web_asset in the program, a table of test pages in tests).
using AssetLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct WebWindowOptions {
  AssetLookup assets;
  std::string bridge_script;   // injected at document start in every window
  std::string data_folder;     // local storage and caches; empty: nothing kept on disk
  files::DriveMap drives;      // which dropped files the pages can name
  std::string icon_png;        // window icon (PNG bytes); empty: none
  // Where the windows' own log lines go (a page's web process that ended and
  // was reloaded); empty: nowhere.
  std::function<void(const std::string&)> log;
};

// Needs an open GDK display; UI thread only.
std::shared_ptr<WindowShell> make_web_windows(WebWindowOptions options);

}  // namespace zelto::platform::linux_desktop
