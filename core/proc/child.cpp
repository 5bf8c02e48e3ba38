/*
 * Runs child processes from an argument vector: start() resolves the program, builds the
 * environment and hands descriptors, signals and a new process group to posix_spawn, and run()
 * then pumps the child's stdin, stdout and stderr through one poll loop until both outputs close,
 * bounded by the deadline, output limit, sink and Stopper, before reaping the exit status. The
 * environment children get is this process's own with any values set through
 * set_env_for_this_process put back to what they were before, tracked in a mutex-guarded map.
 * spawn_detached starts a child the same way and leaves reaping to a detached thread.
 */
#include "core/proc/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelto::proc {

namespace {

std::string system_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

// Move-only owner of one descriptor; closes it on destruction or reset, and -1 means empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec and never 0-2, so that placing them on
// the child's standard descriptors cannot clobber another one.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartError(errno);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      // An end that landed on 0-2 (say fd 0 while this program's stdin is closed) is duplicated to
      // the lowest free number from 3 up and the low one closed.
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      int err = errno;
      ::close(fds[i]);
      if (moved < 0) {
        ::close(fds[1 - i]);
        throw StartError(err);
      }
      fds[i] = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

// What set_env_for_this_process set, and what children get while it stands.
struct OwnSetting {
  std::string ours;
  std::optional<std::string> before;
};
struct OwnSettings {
  std::mutex mutex;
  std::map<std::string, OwnSetting> set;
};

// One map for the whole process; the function-local static is created once, on first use.
OwnSettings& own_settings() {
  static OwnSettings settings;
  return settings;
}

// Overrides apply in Command order, each dropping every entry of that name first, so a later entry
// for the same name wins and a none value simply leaves the name out.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env = inherited_environment();
  for (const auto& [name, value] : cmd.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The first NAME=value entry wins; "PATHX=..." does not match "PATH".
std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// exists_but_denied is only ever set, never cleared, so across a PATH search it records whether
// any candidate was a regular file without execute permission.
bool is_executable_file(const std::filesystem::path& p, bool& exists_but_denied) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(p.c_str(), X_OK) == 0) return true;
  exists_but_denied = true;
  return false;
}

std::string resolve_program(const Command& cmd, const std::vector<std::string>& env) {
  // A name with "/" is taken as given and left to posix_spawn to fail; a bare name reports EACCES
  // only when no PATH folder held an executable copy but one held a denied one.
  if (cmd.program.empty()) throw StartError(ENOENT);
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  bool denied = false;
  if (auto path = env_value(env, "PATH")) {
    for (const auto& dir : path_dirs(*path)) {
      auto candidate = dir / cmd.program;
      if (is_executable_file(candidate, denied)) return candidate.string();
    }
  }
  throw StartError(denied ? EACCES : ENOENT);
}

// Every signal, the C library's own real-time ones included: sigfillset leaves
// those out, and posix_spawn then sets them to "ignored" in the child, where
// the setting survives exec.
void every_signal(sigset_t& set) {
  // Bit sig-1 of the set's first word is taken as signal sig, and the numbers from 32 up to below
  // SIGRTMIN are added there.
  sigfillset(&set);
  static_assert(sizeof(sigset_t) >= sizeof(unsigned long));
  unsigned long word0 = 0;
  std::memcpy(&word0, &set, sizeof word0);
  for (int sig = 32; sig < SIGRTMIN; ++sig) word0 |= 1UL << (sig - 1);
  std::memcpy(&set, &word0, sizeof word0);
}

struct SpawnIo {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null; STDERR_FILENO: this program's
};

// env must outlive posix_spawn because envp points into its strings; argv[0] is the program as
// given, not the resolved path.
pid_t start(const Command& cmd, const SpawnIo& io) {
  std::vector<std::string> env = child_environment(cmd);
  std::string path = resolve_program(cmd, env);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto place = [&](int fd, int target, int null_flags) {
    // A descriptor already on its target is left alone, which is how err == STDERR_FILENO keeps
    // this program's stderr.
    if (fd == target) return;
    if (fd < 0)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, fd, target);
  };
  place(io.in, STDIN_FILENO, O_RDONLY);
  place(io.out, STDOUT_FILENO, O_WRONLY);
  place(io.err, STDERR_FILENO, O_WRONLY);
  // Closes every descriptor from 3 up in the child after the dup2s, whether or not it is
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  every_signal(all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group id 0 makes the child the leader of a new group whose id is its pid, which kill_child
  // relies on with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw StartError(rc);
  return pid;
}

void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);  // its process group: a script's own children too
  ::kill(pid, SIGKILL);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Any other failure returns status 0, without retrying.
    if (errno != EINTR) return 0;
  }
  return status;
}

// Milliseconds left until the deadline for poll(): -1 without a deadline.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& until) {
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // Rounded up by 1 ms so poll does not wake just before the deadline (250 ms left gives 251), and
  // capped at 60 s so a long deadline is re-checked.
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

bool expired(const std::optional<std::chrono::steady_clock::time_point>& until) {
  return until && std::chrono::steady_clock::now() >= *until;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this
// program: the signal is blocked for the call and a pending one consumed.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending is not this write's, so it is left pending instead of
  // consumed.
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

void set_env_for_this_process(const std::string& name, const std::string& value) {
  OwnSettings& own = own_settings();
  std::lock_guard lock(own.mutex);
  const char* was = std::getenv(name.c_str());
  auto [at, first] = own.set.try_emplace(name);
  // Set again over its own value, it keeps what was there before it.
  if (first || !was || at->second.ours != was) at->second.before = was ? std::optional<std::string>(was) : std::nullopt;
  at->second.ours = value;
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  OwnSettings& own = own_settings();
  std::lock_guard lock(own.mutex);
  for (const auto& [name, setting] : own.set) {
    const std::string prefix = name + "=";
    // A value set since by someone else is theirs to pass on.
    if (std::find(env.begin(), env.end(), prefix + setting.ours) == env.end()) continue;
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (setting.before) env.push_back(prefix + *setting.before);
  }
  return env;
}

StartError::StartError(int err) : std::runtime_error(system_text(err)), code_(err) {}

Stopper::Stopper() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw StartError(errno);
}

Stopper::~Stopper() {
  if (fd_ >= 0) ::close(fd_);
}

void Stopper::request() {
  requested_.store(true);
  // The counter is never read back: the descriptor stays readable for every
  // run that polls it.
  std::uint64_t one = 1;
  // Only EINTR is retried.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::string program_of(const std::filesystem::path& file) {
  std::string text = file.string();
  // "a.sh" becomes "./a.sh"; "bin/a.sh" and "/x" are returned unchanged.
  return text.find('/') == std::string::npos ? "./" + text : text;
}

std::vector<std::filesystem::path> path_dirs(std::string_view path_value) {
  std::vector<std::filesystem::path> dirs;
  std::size_t start = 0;
  // "/bin::/usr/bin:" yields /bin and /usr/bin; the empty middle and trailing pieces are skipped,
  // and the loop ends once start passes the end.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    if (end > start) dirs.emplace_back(std::string(path_value.substr(start, end - start)));
    start = end + 1;
  }
  return dirs;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::optional<std::string_view> path_value) {
  // Unlike resolve_program this returns none rather than throwing, and a denied file is just
  // skipped.
  if (name.empty() || name.find('/') != std::string_view::npos || !path_value) return std::nullopt;
  bool denied = false;
  for (const auto& dir : path_dirs(*path_value)) {
    auto candidate = dir / std::string(name);
    if (is_executable_file(candidate, denied)) return candidate;
  }
  return std::nullopt;
}

Finished run(const Command& cmd) {
  // A stop already requested returns before any pipe or child exists.
  if (cmd.stop && cmd.stop->requested()) {
    Finished never;
    never.stopped = true;
    return never;
  }
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  if (cmd.input) make_pipe(in_r, in_w);

  std::optional<std::chrono::steady_clock::time_point> until;
  if (cmd.deadline) until = std::chrono::steady_clock::now() + *cmd.deadline;

  SpawnIo io{in_r ? in_r.get() : -1, out_w.get(), err_w.get()};
  pid_t pid = start(cmd, io);
  // The parent's copies of the child's ends are closed so that EOF arrives once the child and its
  // descendants close theirs.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  for (Fd* fd : {&out_r, &err_r, &in_w}) {
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  Finished result;
  std::string_view to_write = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  // Empty input closes stdin at once, so the child reads EOF rather than waiting.
  if (in_w && to_write.empty()) in_w.reset();

  auto stop = [&] {
    kill_child(pid);
    out_r.reset();
    err_r.reset();
    in_w.reset();
  };

  const int stop_fd = cmd.stop ? cmd.stop->fd() : -1;
  auto stop_requested = [&] {
    if (!cmd.stop || !cmd.stop->requested()) return false;
    result.stopped = true;
    stop();
    return true;
  };

  char buf[65536];
  // The child's stdin is written only while at least one output is still open.
  while (out_r || err_r) {
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
    if (in_w) fds[in_i = n++] = {in_w.get(), POLLOUT, 0};
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), poll_timeout(until));
    if (rc < 0 && errno != EINTR) {
      stop();
      break;
    }
    // A stop takes precedence over the deadline, and both are checked even when poll timed out or
    // was interrupted.
    if (stop_requested()) break;
    if (expired(until)) {
      result.timed_out = true;
      stop();
      break;
    }
    // rc 0 is a poll timeout and rc < 0 here is EINTR; both just go round again.
    if (rc <= 0) continue;

    // One read of up to 64 KiB per ready stream per round; EOF or a hard read error closes that
    // stream, and EAGAIN or EINTR leaves it open.
    auto drain = [&](int index, Fd& fd, std::string& kept, const std::function<bool(std::string_view)>* sink) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        if (sink) {
          if (!(*sink)(std::string_view(buf, static_cast<std::size_t>(got)))) result.output_cut = true;
          return;
        }
        kept.append(buf, static_cast<std::size_t>(got));
        // The limit holds per stream: a limit of 100 with 80 kept and 50 read keeps 100 bytes and
        // sets output_cut, which the loop turns into a kill.
        if (cmd.output_limit && kept.size() > cmd.output_limit) {
          kept.resize(cmd.output_limit);
          result.output_cut = true;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(out_i, out_r, result.out, cmd.out_sink ? &cmd.out_sink : nullptr);
    drain(err_i, err_r, result.err, nullptr);
    if (result.output_cut) {
      stop();
      break;
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // At most 64 KiB per round, so a large input cannot stall the reading of the outputs.
      ssize_t put = write_quietly(in_w.get(), to_write.data(), std::min<std::size_t>(to_write.size(), 65536));
      if (put > 0) {
        to_write.remove_prefix(static_cast<std::size_t>(put));
        if (to_write.empty()) in_w.reset();
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.reset();  // the child closed its input: it reads no more
      }
    }
  }
  in_w.reset();

  // Both outputs are closed; the child may still run. Wait for its end, within
  // the deadline when there is one, and until a stop when there is a stopper.
  if ((until || cmd.stop) && !result.timed_out && !result.output_cut && !result.stopped) {
    // A failed pidfd_open gives -1, which leaves pidfd empty and selects the WNOHANG polling
    // branch.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
      if (stop_requested()) break;
      if (pidfd) {
        pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // The stop descriptor is left out of the poll when there is no stopper; a readable pidfd
        // means the child ended but is not yet reaped.
        int rc = ::poll(p, stop_fd >= 0 ? 2 : 1, poll_timeout(until));
        if (rc > 0 && (p[0].revents & POLLIN)) break;
        if (rc < 0 && errno != EINTR) break;
      } else {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
          if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
          if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
          // waitpid has already reaped the child here, so the status is taken from it instead of
          // wait_status.
          return result;
        }
        ::usleep(10'000);
      }
      if (expired(until)) {
        result.timed_out = true;
        kill_child(pid);
        break;
      }
    }
  }
  // Blocks until the child is reaped; after a kill this returns once the child is gone.
  int status = wait_status(pid);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

pid_t spawn_detached(const Command& cmd) { return spawn_detached(cmd, nullptr); }

pid_t spawn_detached(const Command& cmd, std::function<void()> ended) {
  // Standard input and output go to /dev/null and standard error stays this program's.
  pid_t pid = start(cmd, SpawnIo{-1, -1, STDERR_FILENO});
  try {
    // The reaper captures pid and ended by value, so it runs on after this call returns.
    std::thread([pid, ended] {
      wait_status(pid);
      if (ended) ended();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie
    // after its end rather than failing a start that has happened.
    if (ended) ended();
  }
  return pid;
}

}  // namespace zelto::proc
