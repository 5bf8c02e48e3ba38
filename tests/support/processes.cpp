#include "tests/support/processes.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace zelto::test {

namespace {

struct Process {
  pid_t pid;
  pid_t parent;
  std::string name;  // as the kernel keeps it, 15 characters
};

// Every process /proc shows now, zombies included.
std::vector<Process> processes() {
  std::vector<Process> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // it ended meanwhile
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    out.push_back(Process{std::stoi(dir), std::stoi(stat.substr(close + 4)), stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

// Processes below `root` whose name starts with `name`.
std::vector<pid_t> named_below(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> found;
  for (const Process& p : processes()) {
    parent[p.pid] = p.parent;
    if (p.name.compare(0, name.size(), name) == 0) found.push_back(p.pid);
  }
  std::vector<pid_t> out;
  for (pid_t pid : found)
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(pid);
        break;
      }
  return out;
}

}  // namespace

std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> out;
  for (const Process& p : processes())
    if (p.parent == parent) out.insert(p.pid);
  return out;
}

// The kernel keeps 15 characters of the name: "WebKitWebProcess" loses its last.
std::vector<pid_t> web_processes_below(pid_t root) { return named_below(root, "WebKitWebProces"); }

// "WebKitNetworkProcess" is "WebKitNetworkPr" to the kernel.
std::vector<pid_t> webkit_processes_below(pid_t root) { return named_below(root, "WebKit"); }

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

bool maps_file(pid_t pid, const std::string& part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find('/') != std::string::npos && line.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace zelto::test
