#pragma once
// Desktop notifications: one message with a title and lines of text. On Linux
// the freedesktop notification service on the session bus (platform/linux/).
#include <optional>
#include <string>
#include <vector>

namespace zelto::platform {

struct NotificationStyle {
  std::string app_name;       // "Zelto"
  std::string icon;           // a file path, or ""
  std::string desktop_entry;  // the hint naming the program's desktop entry, or ""
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notification; the service's or the bus's error text when it
  // cannot. Blocking: call it off the UI thread.
  virtual std::optional<std::string> notify(const std::string& title, const std::vector<std::string>& lines) = 0;
  // Makes a notify() under way, and every later one, return at once: the
  // program is ending. Any thread.
  virtual void interrupt() {}
};

}  // namespace zelto::platform
