#pragma once
// A child program started with posix_spawn (an argv vector, no shell), its
// standard output and error captured in files of a private folder.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.hpp"

namespace zelto::test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // argv[0] is the program's path; standard input is /dev/null. `env` entries
  // ("NAME=value") are added to this process's environment, replacing
  // variables of the same name. `cwd`, when given, is the child's working folder.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = {});
  // Kills the child when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the end; after `limit` the child is killed and zelto::Error thrown.
  ChildResult wait(std::chrono::milliseconds limit);
  // What the child has written to its standard error so far.
  std::string err_so_far() const;
  // What the child has written to its standard output so far.
  std::string out_so_far() const;
  // Sends a signal to a running child.
  void signal(int signo);
  // The child's process id (its /proc entry while it runs).
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// The text after `prefix` on the first complete line of `text()` that holds
// it, asking again until `limit`; throws zelto::Error with the text otherwise.
std::string wait_for_line(const std::function<std::string()>& text, const std::string& prefix,
                          std::chrono::milliseconds limit);
inline std::string wait_for_line(const ChildProcess& child, const std::string& prefix,
                                 std::chrono::milliseconds limit) {
  return wait_for_line([&child] { return child.err_so_far(); }, prefix, limit);
}

// A connected unix stream socket (close-on-exec); throws zelto::Error.
int connect_unix(const std::string& path);

// Whether a process has left the process table (ended and reaped) within
// `limit`; a zombie still counts as present.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);

// Runs a program to its end.
ChildResult run_child(std::vector<std::string> argv, std::chrono::milliseconds limit,
                      std::vector<std::string> env = {}, std::string cwd = {});

}  // namespace zelto::test
