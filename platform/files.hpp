#pragma once
// The desktop's file facilities: the user's known folders, the Trash, and
// handing a file to its program, a folder to the file manager and a web
// address to the browser. The program's commands and the desktop file host
// call only these; platform/linux/ implements them with GLib, GIO, D-Bus and
// xdg-open, platform/fake/ in memory.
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

// Why the Trash did not take an item: the desktop's own code for it (GIO's
// GIOErrorEnum), the system error that code stands for (0 when none), and
// the desktop's message.
struct TrashFailure {
  int code = 0;
  int err = 0;
  std::string message;

  bool operator==(const TrashFailure&) const = default;
};

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves one item (a link as the link itself) to the user's Trash. None on
  // success, else why not. Never deletes permanently: where no Trash can take
  // the item, that is a failure.
  virtual std::optional<TrashFailure> trash(const std::string& path) = 0;
};

// Hands files, folders and web addresses to the desktop: its default program
// for a file, the file manager for a folder, the browser for an address. Each
// goes to the opener as one argument vector entry, never through a shell,
// and never where it could be read as an option.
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
  // Creates the folder with its missing parents (a failure is ignored), then
  // opens it in the file manager; does not wait. False when nothing started.
  virtual bool open_in_file_manager(const std::string& folder) = 0;
  // Opens a web address in the browser: only one whose scheme is "http:" or
  // "https:", in lower case; anything else does nothing. Does not wait;
  // `ended` (may be empty) is called once when the opener has ended, on the
  // thread that reaps it. False when nothing was started.
  virtual bool open_url(const std::string& url, std::function<void()> ended) = 0;
};

// Starts a program by argument vector (argv[0] the program, looked up on
// PATH), without waiting for it; `ended` (may be empty) is called once when
// it has ended, on the thread that reaps it. False when it could not start.
using SpawnDetached = std::function<bool(const std::vector<std::string>& argv, std::function<void()> ended)>;

}  // namespace zelto::platform
