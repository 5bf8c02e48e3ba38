#include "tests/support/tied_spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/proc/child.hpp"

namespace zelto::test {

namespace {

[[noreturn]] void fail(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Only async-signal-safe calls between fork and exec: the test process has
// other threads whose locks the child inherits held.
[[noreturn]] void exec_child(const TiedSpawn& spec, int floor, int* moved, char* const* argv, char* const* envp,
                             pid_t parent, int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(report, errno);
  // The parent may have ended before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // Every source moves above the targets first, so that no target is
  // overwritten before it has been read as another pair's source.
  for (std::size_t i = 0; i < spec.fds.size(); ++i) {
    moved[i] = ::fcntl(spec.fds[i].first, F_DUPFD_CLOEXEC, floor);
    if (moved[i] < 0) fail(report, errno);
  }
  for (std::size_t i = 0; i < spec.fds.size(); ++i)
    if (::dup2(moved[i], spec.fds[i].second) < 0) fail(report, errno);
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) fail(report, errno);
  ::execve(argv[0], argv, envp);
  fail(report, errno);
}

}  // namespace

pid_t tied_spawn(const TiedSpawn& spec) {
  if (spec.argv.empty()) return -EINVAL;
  std::vector<std::string> argv_copy = spec.argv;
  std::vector<std::string> env_copy = spec.env;
  std::vector<char*> argv;
  for (std::string& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<int> moved(spec.fds.size());
  int floor = 0;
  for (const auto& pair : spec.fds) floor = std::max(floor, pair.second + 1);

  // exec closes the report pipe; a failure writes its errno there first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  // Above every target, so that no target closes it before exec.
  if (report[1] < floor) {
    int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, floor);
    int err = errno;
    ::close(report[1]);
    if (high < 0) {
      ::close(report[0]);
      return -err;
    }
    report[1] = high;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -err;
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(spec, floor, moved.data(), argv.data(), envp.data(), parent, report[1]);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return -err;
  }
  return pid;
}

std::vector<std::string> current_environment() { return proc::inherited_environment(); }

}  // namespace zelto::test
