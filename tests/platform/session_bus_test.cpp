// Finding the session bus as GLib and libdbus would, without their fall-back
// of launching a bus: a table of environments over a runtime folder that
// holds a socket, a plain file or nothing under "bus".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/linux/session_bus.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto::platform::linux_desktop;
using zelto::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A listening unix socket at `path`, closed with the object.
struct UnixSocket {
  int fd = -1;
  explicit UnixSocket(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf always ends sun_path with a NUL and cuts off a path longer than the field rather
    // than writing past it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding creates the socket file at `path`. That file lets the lookup tell a socket from the
    // plain file in `with_file`.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~UnixSocket() { ::close(fd); }
};

// Turns the map into the getter that find_session_bus takes. A name missing from the map reads as
// unset (nullopt), but a name mapped to "" comes back as an empty string. So the empty-value cases
// test find_session_bus's own handling of empty values.
std::optional<std::string> find_in(const std::map<std::string, std::string>& vars) {
  return find_session_bus([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

// Three runtime folders: one holds a bound socket named "bus", one a regular file named "bus", and
// one holds nothing.
TEST(SessionBus, TheAddressComesFromTheEnvironmentElseFromTheRuntimeFoldersSocketAndNeverFromALaunch) {
  TempDir with_socket, with_file, empty;
  UnixSocket bus(with_socket / "bus");
  { std::ofstream(with_file / "bus") << "not a socket"; }
  // The address expected from the socket is "unix:path=" followed by the socket's full path, so a
  // folder "/tmp/d" gives "unix:path=/tmp/d/bus".
  const std::string socket_address = "unix:path=" + (with_socket / "bus").string();

  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"an address in the environment wins", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/x"}, {"XDG_RUNTIME_DIR", with_socket.path().string()}},
       "unix:path=/run/x"},
      {"the runtime folder's socket", {{"XDG_RUNTIME_DIR", with_socket.path().string()}}, socket_address},
      {"an empty address counts as unset", {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", with_socket.path().string()}},
       socket_address},
      {"a plain file named bus is no bus", {{"XDG_RUNTIME_DIR", with_file.path().string()}}, std::nullopt},
      {"nothing named bus", {{"XDG_RUNTIME_DIR", empty.path().string()}}, std::nullopt},
      {"no runtime folder", {}, std::nullopt},
      {"an empty runtime folder name", {{"XDG_RUNTIME_DIR", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}}, std::nullopt},
  };
  // Every case runs on its own, and its description is printed when its result differs from
  // `found`.
  for (const Case& c : cases) EXPECT_EQ(find_in(c.vars), c.found) << c.what;
}
