/*
 * Starts a private Xvfb server with a pipe on descriptor 3 and /dev/null on its standard streams,
 * then waits up to 20 seconds for the display number it writes into that pipe. The child's pid is
 * kept so the destructor can stop and reap it. x_tools_ready looks for the X tools and the Python
 * Xlib module once per process and keeps the answer in a function-local static.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/tied_spawn.hpp"

namespace zelto::test {

Xvfb::Xvfb() {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of unrelated children; the write end is handed to Xvfb as
  // descriptor 3 through spec.fds.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + os_error_text(errno));
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  TiedSpawn spec;
  spec.argv = {XVFB, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  spec.env = current_environment();
  spec.fds = {{null_in, 0}, {null_out, 1}, {null_out, 2}, {fds[1], 3}};
  // errno is saved before tied_spawn can change it, so a failed open is reported with its own
  // error, carried as a negative pid.
  const int open_err = errno;
  pid_t pid = null_in >= 0 && null_out >= 0 ? tied_spawn(spec) : -open_err;
  // The parent's copies are closed whether or not the spawn worked; while fds[1] stayed open here,
  // read could never see end-of-file if Xvfb died.
  for (int fd : {null_in, null_out, fds[1]})
    if (fd >= 0) ::close(fd);
  if (pid < 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw Error(std::string("spawn Xvfb: ") + os_error_text(static_cast<int>(-pid)));
  }
  pid_ = pid;
  // The server writes its display number and a line feed once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The poll timeout shrinks toward the deadline, so several partial reads together still end
    // within 20 seconds; a timeout or a poll error ends the loop.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // No line feed means a timeout, end-of-file or read error; a throwing constructor runs no
  // destructor, so the server is killed and reaped here.
  if (number.empty() || number.back() != '\n') {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw Error("Xvfb did not report a display");
  }
  // Drops the line feed: a reported "1\n" becomes display ":1".
  number.pop_back();
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 200 checks 10 ms apart give SIGTERM about two seconds before the fall back to SIGKILL
  // and a blocking wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool x_tools_ready() {
  // The static is initialised once, even across threads, so the Python probe with its 30-second
  // limit runs at most once per process.
  static const bool ready = [] {
    if (!std::filesystem::exists(XVFB) || !std::filesystem::exists(XCLIP) || !std::filesystem::exists(PYTHON)) {
      return false;
    }
    return run_child({PYTHON, "-c", "import Xlib.display"}, std::chrono::milliseconds(30000)).exit_code == 0;
  }();
  return ready;
}

}  // namespace zelto::test
