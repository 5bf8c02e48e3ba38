/*
 * Runs a private pulseaudio daemon as a child process and talks to it through pactl. The
 * constructor checks that pulseaudio, pactl and setpriv are on PATH and prepares home and pulse
 * folders in its temporary folder. It then calls start, which launches the daemon on a socket
 * inside that folder and polls until a connect succeeds. kill drops the ChildProcess and removes
 * the socket file; start calls kill first, so start also restarts. volumes and muted parse pactl's
 * output.
 */
#include "tests/support/pulse_daemon.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "core/util/error.hpp"

namespace zelto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the first executable entry named name found on PATH, skipping empty entries and using
// /usr/bin:/bin when PATH is unset.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// True once a connect to the Unix socket succeeds, meaning the daemon listens there; the socket is
// closed straight away.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Reports only the first missing tool of the three, checked in this order.
std::optional<std::string> PulseDaemon::unavailable() {
  for (const char* tool : {"pulseaudio", "pactl", "setpriv"})
    if (!on_path(tool))
      return std::string(tool) +
             " is not installed, so the tests that need a private sound server cannot run here (scripts/setup-deps "
             "leaves pulseaudio out where pipewire-pulse is installed)";
  return std::nullopt;
}

PulseDaemon::PulseDaemon() {
  if (auto why = unavailable()) throw Error(*why);
  ::chmod(dir_.path().c_str(), 0700);
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "pulse");
  // server_ is set before start and stays valid across restarts, since the socket path depends
  // only on dir_.
  server_ = "unix:" + socket_path();
  start();
}

PulseDaemon::~PulseDaemon() { kill(); }

std::string PulseDaemon::socket_path() const { return (dir_ / "pulse" / "native").string(); }

void PulseDaemon::start() {
  kill();
  const std::string dir = dir_.path().string();
  // setpriv ties the daemon's life to this process: it cannot outlive a crashed test.
  std::vector<std::string> argv = {
      *on_path("setpriv"),
      "--pdeathsig",
      "KILL",
      "--",
      *on_path("pulseaudio"),
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--realtime=no",
      "--high-priority=no",
      "--log-target=stderr",
      "--load=module-native-protocol-unix socket=" + socket_path() + " auth-anonymous=1",
      "--load=module-null-sink sink_name=out_a sink_properties='device.description=\"CABLE Input\"'",
      "--load=module-null-sink sink_name=out_b",
      "--load=module-null-source source_name=in_a description=Mic",
  };
  process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"HOME=" + dir + "/home",
                                                                           "XDG_RUNTIME_DIR=" + dir});
  // Polls every 10 ms for up to 20 s; on timeout the error carries the daemon's standard error so
  // far.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!socket_answers(socket_path())) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error("the private sound server did not answer within 20 s: " + process_->err_so_far());
    std::this_thread::sleep_for(10ms);
  }
}

void PulseDaemon::kill() {
  // ChildProcess kills and reaps what still runs.
  process_.reset();
  std::error_code ec;
  // Errors from remove, such as the file being already gone, are ignored.
  fs::remove(socket_path(), ec);
}

std::string PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {*on_path("pactl")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each call runs a fresh pactl aimed at server_ with a 30 s limit; a non-zero exit throws with
  // the arguments and pactl's standard error.
  ChildResult r = run_child(argv, 30s, {"PULSE_SERVER=" + server_, "HOME=" + (dir_ / "home").string()});
  if (r.exit_code != 0) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    throw Error("pactl" + line + " failed: " + r.err);
  }
  return r.out;
}

std::vector<int> PulseDaemon::volumes(const std::string& kind, const std::string& name) const {
  // "Volume: front-left: 52429 /  80% / -5.81 dB,   front-right: ..."
  const std::string out = pactl({"get-" + kind + "-volume", name});
  // Only the first line is searched, and every number followed by a percent sign is taken, so the
  // example line yields 80 and then the right channel's value.
  const std::string first = out.substr(0, out.find('\n'));
  std::vector<int> found;
  static const std::regex percent(R"((\d+)%)");
  for (auto it = std::sregex_iterator(first.begin(), first.end(), percent); it != std::sregex_iterator(); ++it)
    found.push_back(std::stoi((*it)[1]));
  return found;
}

bool PulseDaemon::muted(const std::string& kind, const std::string& name) const {
  // Any occurrence of yes in the output counts as muted.
  return pactl({"get-" + kind + "-mute", name}).find("yes") != std::string::npos;
}

}  // namespace zelto::test
