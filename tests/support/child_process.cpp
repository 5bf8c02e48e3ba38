/*
 * Starts children through tied_spawn with standard input from /dev/null and standard output and
 * error sent to files in a private TempDir, so output can be read at any moment by reading those
 * files again. wait() polls waitpid and kills the child at its deadline. The destructor kills and
 * reaps any child that was not waited for, and pid_ set to -1 marks a reaped child. The free
 * helpers poll a text for a complete line, connect to unix sockets and watch /proc for a process
 * to leave.
 */
#include "tests/support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sys/wait.h>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "tests/support/tied_spawn.hpp"

namespace zelto::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd) {
  if (argv.empty()) throw Error("no program to start");
  std::string out = (dir_ / "stdout").string();
  std::string err = (dir_ / "stderr").string();
  // O_CLOEXEC keeps these descriptors out of any other program started meanwhile; the fds table
  // below maps them to the child's 0, 1 and 2.
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  TiedSpawn spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  // Caller entries come first, and a variable of this process is added only if its name is not
  // already there; with env {"HOME=/x"} and HOME=/root here, the child sees HOME=/x.
  for (const std::string& entry : current_environment()) {
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (std::size_t i = 0; i < spec.env.size() && !replaced; ++i)
      replaced = spec.env[i].substr(0, spec.env[i].find('=')) == name;
    if (!replaced) spec.env.push_back(entry);
  }
  spec.fds = {{in_fd, 0}, {out_fd, 1}, {err_fd, 2}};
  spec.cwd = std::move(cwd);
  const bool opened = in_fd >= 0 && out_fd >= 0 && err_fd >= 0;
  // errno is saved before the close calls can change it. When an open failed, pid becomes the
  // negative errno, so the same error path below reports it.
  const int open_err = errno;
  pid_t pid = opened ? tied_spawn(spec) : -open_err;
  // The parent's copies are closed whether or not the spawn succeeded.
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) ::close(fd);
  if (pid < 0) throw Error("spawn " + spec.argv[0] + ": " + os_error_text(static_cast<int>(-pid)));
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Polls every 10 ms and retries on EINTR. Setting pid_ to -1 on either path keeps the destructor
// from killing an already reaped pid.
ChildResult ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw Error("child already reaped");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) throw Error("waitpid: " + os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw Error("child still running after " + std::to_string(limit.count()) + " ms; stderr: " +
                  read_file(dir_ / "stderr"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  ChildResult res;
  // A child ended by a signal reports -1.
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.out = read_file(dir_ / "stdout");
  res.err = read_file(dir_ / "stderr");
  return res;
}

std::string ChildProcess::err_so_far() const { return read_file(dir_ / "stderr"); }

std::string ChildProcess::out_so_far() const { return read_file(dir_ / "stdout"); }

// Does nothing once the child has been reaped.
void ChildProcess::signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

ChildResult run_child(std::vector<std::string> argv, std::chrono::milliseconds limit, std::vector<std::string> env,
                      std::string cwd) {
  ChildProcess child(std::move(argv), std::move(env), std::move(cwd));
  return child.wait(limit);
}

// Only the first occurrence of prefix counts, and only once its line has a newline. With "x [app]
// engine started, port 53317\n" and the prefix "[app] engine started, port " it returns "53317".
std::string wait_for_line(const std::function<std::string()>& text, const std::string& prefix,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string all = text();
    auto at = all.find(prefix);
    if (at != std::string::npos) {
      auto end = all.find('\n', at);
      if (end != std::string::npos) return all.substr(at + prefix.size(), end - at - prefix.size());
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error("no line with " + prefix + " in:\n" + all);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the path has to be shorter than the array.
  if (path.size() >= sizeof addr.sun_path) throw Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("socket: " + os_error_text(errno));
  // errno is saved before close, and the socket is closed before throwing so it is not leaked.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("connect " + path + ": " + os_error_text(err));
  }
  return fd;
}

// The /proc entry remains while the process is a zombie, so this returns true only after the
// process has also been reaped.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelto::test
