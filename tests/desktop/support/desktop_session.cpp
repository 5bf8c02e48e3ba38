/*
 * Builds the private desktop each desktop test process runs against, and the helpers tests use on
 * it. run_desktop_tests makes one DesktopSession on its stack and publishes it through the_session
 * for get() while the tests run. The session sets up folders and environment, starts Xvfb and a
 * dbus-daemon as Daemon children that report their display and address through a pipe read by
 * read_line, and then initialises GTK on that display. pump_until turns the GLib default context,
 * so callbacks keep running while a test or an xdotool call waits.
 */
#include "tests/desktop/support/desktop_session.hpp"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "platform/linux/process_memory.hpp"
#include "tests/support/test_file.hpp"

// Handed to posix_spawn, so xdotool sees DISPLAY and the other variables the session set with
// setenv.
extern char** environ;

namespace zelto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Daemon::Daemon(std::vector<std::string> argv, int pass_fd) {
  std::vector<char*> args;
  // These are pointers into argv's own strings, which live in this frame until execv in the child.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw Error("fork: " + os_error_text(errno));
  if (pid_ == 0) {
    // The daemon ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only stdin is replaced; stdout and stderr stay those of the test.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Pipe opens both ends close-on-exec. Clearing that flag on pass_fd alone lets the daemon
    // write its display or address there, while every other pipe end closes at exec.
    if (pass_fd >= 0) ::fcntl(pass_fd, F_SETFD, 0);  // keeps its number across exec
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Daemon& Daemon::operator=(Daemon&& other) noexcept {
  if (this != &other) {
    // Assigning over a running daemon ends that daemon first.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Daemon::~Daemon() { stop(); }

bool Daemon::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaping the ended child clears pid_, so a later stop() never signals a reused pid.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives SIGTERM 200 checks 10 ms apart, about 2 s, before SIGKILL and a blocking wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is measured again on every turn. Reading one byte at a time takes nothing past
    // the newline from fd.
    if (left.count() <= 0) throw Error("no line within the time limit; so far: " + line);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timed-out or failed poll goes back to the deadline check, which throws once the limit has
    // passed.
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // End of file before a newline, such as the daemon exiting without writing, throws with the
    // partial text.
    if (n <= 0) throw Error("the line ended early; so far: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + os_error_text(errno));
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace

XServer start_xvfb() {
  Pipe pipe;
  XServer x;
  x.process = Daemon({"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe.fds[1]), "-screen", "0", "1280x1024x24",
                      "-nolisten", "tcp", "-noreset"},
                     pipe.fds[1]);
  // The parent must drop its write end after the fork. Otherwise an Xvfb that exits without
  // writing never gives end of file, and read_line waits out the whole limit.
  pipe.close_write();
  // Xvfb writes only the display number: "3\n" becomes ":3".
  x.display = ":" + read_line(pipe.fds[0], 20s);
  return x;
}

SessionBus start_session_bus(const fs::path& folder) {
  // A session bus that starts no services of the machine (no accessibility
  // bus, no portals): only what the tests run themselves is on it.
  const fs::path config = folder / "bus.conf";
  FILE* f = std::fopen(config.c_str(), "w");
  if (!f) throw Error("cannot write " + config.string());
  std::fputs(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
      "<auth>EXTERNAL</auth>\n"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
      f);
  std::fclose(f);
  Pipe pipe;
  SessionBus bus;
  bus.process = Daemon({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nosyslog",
                        "--print-address=" + std::to_string(pipe.fds[1])},
                       pipe.fds[1]);
  pipe.close_write();
  // dbus-daemon prints its address followed by a newline.
  bus.address = read_line(pipe.fds[0], 20s);
  return bus;
}

namespace {
// Set only while RUN_ALL_TESTS runs.
DesktopSession* the_session = nullptr;

fs::path make_private_home() {
  // mkdtemp fills in the XXXXXX of pattern in place, and the result is returned as the path.
  char pattern[] = "/tmp/zelto-desktop-XXXXXX";
  if (!::mkdtemp(pattern)) throw Error("mkdtemp: " + os_error_text(errno));
  return pattern;
}
}  // namespace

DesktopSession& DesktopSession::get() {
  if (!the_session) throw Error("the desktop session is started by the desktop test main");
  return *the_session;
}

DesktopSession::DesktopSession() : home_(make_private_home()) {
  // Nothing of the machine's own desktop is touched: display, bus, folders.
  // The folders come first, so the daemons see them too.
  const fs::path run = home_ / "run";
  // The runtime folder is made private (0700), as XDG_RUNTIME_DIR requires.
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Both daemons start after the setenv calls, so they inherit the private folders. DISPLAY and
  // the bus address are set only once both have reported them.
  x_ = start_xvfb();
  bus_ = start_session_bus(home_);
  ::setenv("DISPLAY", x_.display.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str(), 1);
  // GDK is limited to X11 before gtk_init_check, so GTK opens the Xvfb display named in DISPLAY.
  gdk_set_allowed_backends("x11");
  platform::linux_desktop::prefer_lean_rendering();
  if (!gtk_init_check(nullptr, nullptr)) throw Error("GTK could not open " + x_.display);
}

DesktopSession::~DesktopSession() {
  std::error_code ec;
  // Uses the error_code form so the destructor does not throw. The members bus_ and x_ are
  // destroyed after this body, and that stops both daemons.
  fs::remove_all(home_, ec);
}

int run_desktop_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A false result ends the run with status 1 before any X server or bus is started.
  if (!select_test_file(argc, argv)) return 1;
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error instead of ending
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  DesktopSession session;
  the_session = &session;
  const int status = RUN_ALL_TESTS();
  // Cleared before the session's destructor runs at the return.
  the_session = nullptr;
  return status;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Iterates without blocking and sleeps 2 ms only when nothing was dispatched. done is checked
    // before the deadline, so a condition that already holds returns true even with a zero limit.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  // The condition never holds, so this always runs for the full span.
  pump_until([] { return false; }, span);
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The loop keeps running meanwhile: xdotool may wait for our windows.
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, cargs.data(), environ);
  if (rc != 0) throw Error("spawn xdotool: " + os_error_text(rc));
  int status = 0;
  // xdotool may wait for this process's own windows, and those need the loop turning to answer.
  const bool ended = pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw Error("xdotool did not end");
  }
  // Exiting through a signal or with a non-zero status throws.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("xdotool failed");
}

}  // namespace zelto::test
