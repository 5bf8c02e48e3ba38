#pragma once
// The desktop's file facilities: the user's known folders, the Trash, and
// handing a file to its program or showing it in the file manager. The
// file manager's commands and the desktop file host call only these;
// platform/linux/ implements them with GLib, GIO and D-Bus, platform/fake/
// in memory.
//
// Threads: every member may be called from any thread, several at once.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelto::platform {

enum class KnownFolder { desktop, downloads, documents, pictures, videos };

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The host path of the folder as the desktop names it, or none when it is
  // not set. Whether it exists is the caller's question.
  virtual std::optional<std::string> path(KnownFolder folder) const = 0;
};

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves one item (a link as the link itself) to the user's Trash. None on
  // success, else the system's error code. Never deletes permanently: where
  // no Trash can take the item, that is an error.
  virtual std::optional<int> trash(const std::string& path) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the desktop's opener for the file or folder; does not wait, and
  // a failure to start goes unreported.
  virtual void open_with_shell(const std::string& path) = 0;
  // Shows the item selected in the file manager, or opens its folder where
  // no file manager takes the request. May wait for the file manager's
  // answer (a few seconds at most); reports nothing.
  virtual void reveal(const std::string& path) = 0;
};

// Starts a program by argument vector (argv[0] the program, looked up on
// PATH), without waiting for it; its end is reaped elsewhere.
using SpawnDetached = std::function<void(const std::vector<std::string>& argv)>;

}  // namespace zelto::platform
