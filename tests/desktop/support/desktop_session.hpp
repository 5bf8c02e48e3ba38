#pragma once
// What every desktop test process stands on: a private X server (Xvfb), a
// private session bus, private XDG folders and an initialised GTK, all started
// once by the test main before the first test and ended after the last.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelto::test {

// A background program ended (SIGTERM, then SIGKILL) when this goes away.
class Daemon {
 public:
  Daemon() = default;
  // Starts argv; `pass_fd` (or -1) stays open in the child under its number.
  Daemon(std::vector<std::string> argv, int pass_fd);
  ~Daemon();
  Daemon(Daemon&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  // Started from a forked child, the daemon is killed when the test process
  // ends in any way.
  Daemon& operator=(Daemon&& other) noexcept;
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Reads one line from `fd` within `limit` (the display number of -displayfd,
// the address of --print-address).
std::string read_line(int fd, std::chrono::milliseconds limit);

struct XServer {
  Daemon process;
  std::string display;  // ":N"
};
// A new Xvfb with one 1280x1024x24 screen, found through -displayfd.
XServer start_xvfb();

struct SessionBus {
  Daemon process;
  std::string address;
};
// A bus of its own whose configuration file is written into `folder`.
SessionBus start_session_bus(const std::filesystem::path& folder);

class DesktopSession {
 public:
  // The process-wide session; started by the test main.
  static DesktopSession& get();
  const std::string& display() const { return x_.display; }
  const std::string& bus_address() const { return bus_.address; }
  const std::filesystem::path& home() const { return home_; }

 private:
  friend int run_desktop_tests(int argc, char** argv);
  DesktopSession();
  ~DesktopSession();
  XServer x_;
  SessionBus bus_;
  std::filesystem::path home_;
};

int run_desktop_tests(int argc, char** argv);

// Runs the GLib default context until `done` holds or `limit` passes; returns
// whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Runs the default context for a while.
void pump_for(std::chrono::milliseconds span);

// Runs xdotool with these arguments on the private display and waits for it.
void xdotool(const std::vector<std::string>& args);

}  // namespace zelto::test
