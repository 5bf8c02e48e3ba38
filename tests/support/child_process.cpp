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
#include <spawn.h>
#include <sys/wait.h>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

extern char** environ;

namespace zelto::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd) {
  if (argv.empty()) throw Error("no program to start");
  std::string out = (dir_ / "stdout").string();
  std::string err = (dir_ / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& v : env)
      if (v.substr(0, v.find('=')) == name) replaced = true;
    if (!replaced) vars.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw Error("spawn " + argv[0] + ": " + os_error_text(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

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
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.out = read_file(dir_ / "stdout");
  res.err = read_file(dir_ / "stderr");
  return res;
}

std::string ChildProcess::err_so_far() const { return read_file(dir_ / "stderr"); }

std::string ChildProcess::out_so_far() const { return read_file(dir_ / "stdout"); }

void ChildProcess::signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

ChildResult run_child(std::vector<std::string> argv, std::chrono::milliseconds limit, std::vector<std::string> env,
                      std::string cwd) {
  ChildProcess child(std::move(argv), std::move(env), std::move(cwd));
  return child.wait(limit);
}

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
  if (path.size() >= sizeof addr.sun_path) throw Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("socket: " + os_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("connect " + path + ": " + os_error_text(err));
  }
  return fd;
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelto::test
