#pragma once
// Child processes, started by an argument vector and never through a shell.
//
// What every child gets, whoever starts it: standard input from /dev/null
// unless the caller hands it bytes; no descriptor of this program but 0-2
// (sockets, listeners and files would otherwise outlive the program inside
// long-lived children such as adb's server); an empty signal mask and every
// signal at its default action (the program blocks and ignores some, and a
// child would inherit both); a process group of its own, so a deadline can end
// the child's own children too and a Ctrl-C in the terminal reaches only the
// program.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace zelto::proc {

// Ends children from another thread, such as a program that quits while a
// child still runs: run() kills the child it runs (its process group) and
// returns with Finished::stopped. Once requested it stays requested, and a
// command run with it later is not started at all.
class Stopper {
 public:
  Stopper();
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Any thread.
  void request();
  bool requested() const { return requested_.load(); }
  // Readable once requested (for poll).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> requested_{false};
};

struct Command {
  // A path, or a bare name looked up on PATH (the child's PATH when `env`
  // overrides it, else this process's).
  std::string program{};
  // Arguments after the program name; argv[0] is `program` itself.
  std::vector<std::string> args{};
  // Bytes for the child's standard input; none: /dev/null.
  std::optional<std::string> input{};
  // Environment changes on top of this process's environment: a value sets
  // the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Wall-clock limit for run(): on expiry the child's process group is killed.
  std::optional<std::chrono::milliseconds> deadline{};
  // Most bytes kept of each output stream; 0 keeps everything. Past it the
  // child is killed and `output_cut` is set.
  std::size_t output_limit = 0;
  // Standard output goes here, piece by piece as it arrives, instead of into
  // Finished::out (and output_limit does not apply to it). Returning false
  // kills the child and sets `output_cut`.
  std::function<bool(std::string_view piece)> out_sink{};
  // Ends the child early; see Stopper.
  std::shared_ptr<Stopper> stop{};
};

struct Finished {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, else 0
  bool timed_out = false;
  bool output_cut = false;
  bool stopped = false;  // ended (or never started) by Command::stop
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0 && !timed_out && !output_cut && !stopped; }
};

// The child could not be started. what() is the system's text for the error
// ("No such file or directory"), without a number.
class StartError : public std::runtime_error {
 public:
  explicit StartError(int err);
  int code() const { return code_; }

 private:
  int code_;
};

// Sets a variable for this process alone (a setting for a library it has
// loaded): while it holds that value, every child started here gets the
// variable as it was before (unset when it was), unless its Command sets it.
void set_env_for_this_process(const std::string& name, const std::string& value);

// This process's environment as the programs it starts get it ("NAME=value"
// entries): the variables set for this process alone as they were before.
std::vector<std::string> inherited_environment();

// Runs the command and reads its standard output and error together until
// both are closed, then collects the exit status. Throws StartError. With a
// deadline or a stopper, the wait for the exit after the outputs closed is
// bounded by them too.
Finished run(const Command& cmd);

// Starts the command and lets it go: its standard output goes to /dev/null,
// its standard error is this program's; it is reaped when it ends, never
// waited for. `input` and `deadline` are not used. Returns the child's id.
// Throws StartError.
pid_t spawn_detached(const Command& cmd);
// As above; the thread that reaps the child then calls `ended` (at once when
// no such thread could start).
pid_t spawn_detached(const Command& cmd, std::function<void()> ended);

// A file's path as Command::program: a bare name gets "./" in front, so that
// it names the file in the current folder and PATH is not searched.
std::string program_of(const std::filesystem::path& file);

// PATH's folders in order: split at ":", empty entries (the current folder)
// skipped.
std::vector<std::filesystem::path> path_dirs(std::string_view path_value);

// The first file named `name` in PATH's folders that is a regular file this
// process may execute. A name holding "/" is not looked up.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::optional<std::string_view> path_value);

}  // namespace zelto::proc
