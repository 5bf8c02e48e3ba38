#include "tests/support/program_place.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/util/error.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

const char* program_binary() {
  static const std::string path = [] {
    const char* given = std::getenv("ZELTO_BINARY");
    return std::string(given && *given ? given : ZELTO_BINARY_DIR "/app/zelto");
  }();
  return path.c_str();
}

namespace {

// Whether a listener could take the LAN port now (as the program binds it).
bool lan_port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53317);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// Who listens on the LAN port, for the error: "pid <n>: <command line>", or
// "unknown" when the socket belongs to no process this user can see.
std::string lan_port_holder() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == ":D045") inodes.insert(inode);
    }
  }
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind("socket:[", 0) != 0 || !inodes.count(target.substr(8, target.size() - 9))) continue;
      std::ifstream cmd(proc.path() / "cmdline");
      std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      std::replace(args.begin(), args.end(), '\0', ' ');
      return "pid " + pid + ": " + args;
    }
  }
  return "unknown";
}

}  // namespace

const char* testpeer_binary() { return ZELTO_BINARY_DIR "/tools/testpeer/testpeer"; }

ProgramPlace::ProgramPlace() {
  // The suite's own runs take turns on the port through its lock; a program
  // outside it (a run by hand, the user's own Zelto) may hold the port for a
  // while. Wait for it rather than fail on a program that cannot listen.
  if (!wait_until(lan_port_free, std::chrono::minutes(3)))
    throw Error("port 53317 stayed in use for 3 minutes by a program outside the tests (" + lan_port_holder() + ")");
  fs::create_directories(run);
  fs::create_directories(home);
  ::chmod(run.c_str(), 0700);
}

std::vector<std::string> ProgramPlace::env(std::vector<std::string> more) const {
  std::vector<std::string> e = {"XDG_RUNTIME_DIR=" + run.string(),
                                "HOME=" + home.string(),
                                "USERPROFILE=" + home.string(),
                                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                "XDG_DATA_HOME=" + (home / ".local" / "share").string()};
  // A variable given again replaces the place's own: the child sees the first of a name.
  for (std::string& entry : more) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(e, [&name](const std::string& own) { return own.rfind(name, 0) == 0; });
    e.push_back(std::move(entry));
  }
  return e;
}

std::vector<std::string> ProgramPlace::headless_env(std::vector<std::string> more) const {
  more.insert(more.begin(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  return env(std::move(more));
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

}  // namespace zelto::test
