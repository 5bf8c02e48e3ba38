/*
 * Finds processes and reads their details from /proc. named_below reads every process's stat file
 * once to build a parent map and a list of name matches, then keeps only the matches whose
 * ancestry reaches root. thread_names and maps_file each read one file set of a single process.
 */
#include "tests/desktop/support/processes.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zelto::test {

namespace {

// Processes below `root` whose name (as the kernel keeps it, 15 characters)
// starts with `name`.
std::vector<pid_t> named_below(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename().string();
    // Only numeric entries of /proc are processes.
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // it ended meanwhile
    // The name sits between parentheses and may itself hold ')' or spaces, so the last ')' ends
    // it.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const pid_t pid = std::stoi(dir);
    // After ") " come the state letter and a space. In "123 (Xvfb) S 1 ..." the text from close +
    // 4 is "1 ...", and stoi stops at the space.
    parent[pid] = std::stoi(stat.substr(close + 4));  // ") S <ppid>"
    // Compares at most name.size() characters, so "WebKit" matches any name that starts with it.
    if (stat.compare(open + 1, name.size(), name) == 0) found.push_back(pid);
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

// The kernel keeps 15 characters of the name: "WebKitWebProcess" loses its last.
std::vector<pid_t> web_processes_below(pid_t root) { return named_below(root, "WebKitWebProces"); }

// "WebKitNetworkProcess" is "WebKitNetworkPr" to the kernel.
std::vector<pid_t> webkit_processes_below(pid_t root) { return named_below(root, "WebKit"); }

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  // A process that has already ended yields no names instead of an error.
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
