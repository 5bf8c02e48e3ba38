#include "platform/linux/session_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zelto::platform::linux_desktop {

std::optional<std::string> find_session_bus(const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  auto runtime = env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  const std::string socket = *runtime + "/bus";
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  return "unix:path=" + socket;
}

bool settle_session_bus() {
  auto from_process = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  if (auto address = find_session_bus(from_process)) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    return true;
  }
  // An address of a kind neither GLib nor libdbus knows: every attempt to
  // connect fails at once, and neither falls back to launching a bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return false;
}

}  // namespace zelto::platform::linux_desktop
