// A stand-in for an outside tool (adb, scrcpy). Tests link it into a folder
// of their own under the tool's name and run it by that path.
//
// Every run appends one JSON line to <folder>/<name>.log: {"argv": the
// arguments, "stdin": what arrived on standard input, "fds": {descriptor:
// target} of what the run inherited, "sigblk"/"sigign": those lines of
// /proc/self/status, "pid"}. It then answers from <folder>/<name>.rules.json, a
// list of rules tried in order:
//
//   {"argv": ["devices"], "out": "...", "err": "...", "code": 0}
//
// "argv" matches element by element; "*" matches any one argument and a final
// "**" any rest. An optional "stdin" must equal the input. A rule may hold
// "seq": a list of answers given one per matching run, the last one repeated.
// Without a matching rule the run prints nothing and exits 0. "out_hex" and
// "err_hex" give bytes that are not UTF-8 (JSON text cannot hold them).
// "hang": true answers and then never ends (a tool that hangs).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Read before anything else opens a descriptor.
json inherited_fds() {
  json fds = json::object();
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    fds[e->d_name] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  closedir(dir);
  return fds;
}

std::string status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      auto at = line.find_first_not_of(" \t", name.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "";
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Runs `change` on the file's text under an exclusive lock; a returned text
// replaces it.
template <class F>
void locked_update(const std::string& path, F change) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  std::string text = read_all(fd);
  std::optional<std::string> next = change(text);
  if (next) {
    ftruncate(fd, 0);
    pwrite(fd, next->data(), next->size(), 0);
  }
  close(fd);
}

bool matches(const json& pattern, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string p = pattern[i];
    if (p == "**" && i + 1 == pattern.size()) return true;
    if (i >= args.size() || (p != "*" && p != args[i])) return false;
  }
  return pattern.size() == args.size();
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  json fds = inherited_fds();
  const std::string me = argv[0];
  const auto slash = me.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : me.substr(0, slash);
  const std::string name = slash == std::string::npos ? me : me.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string input = read_all(STDIN_FILENO);

  json entry{{"argv", args},
             {"stdin", input},
             {"fds", fds},
             {"sigblk", status_field("SigBlk")},
             {"sigign", status_field("SigIgn")},
             {"pid", getpid()}};
  const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  locked_update(folder + "/" + name + ".log", [&](const std::string& text) -> std::optional<std::string> {
    return text + line;
  });

  json rules = json::array();
  if (std::ifstream f(folder + "/" + name + ".rules.json"); f) rules = json::parse(f);
  json answer = json::object();
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const json& rule = rules[index];
    if (!matches(rule.value("argv", json::array({"**"})), args)) continue;
    if (rule.contains("stdin") && rule["stdin"] != input) continue;
    answer = rule;
    if (rule.contains("seq")) {
      std::size_t taken = 0;
      locked_update(folder + "/" + name + ".state.json", [&](const std::string& text) -> std::optional<std::string> {
        json counts = text.empty() ? json::object() : json::parse(text);
        const std::string key = std::to_string(index);
        taken = counts.value(key, std::size_t{0});
        counts[key] = taken + 1;
        return counts.dump();
      });
      const json& seq = rule["seq"];
      answer = seq[std::min(taken, seq.size() - 1)];
    }
    break;
  }
  write_all(STDOUT_FILENO, answer.contains("out_hex") ? from_hex(answer["out_hex"]) : answer.value("out", std::string()));
  write_all(STDERR_FILENO, answer.contains("err_hex") ? from_hex(answer["err_hex"]) : answer.value("err", std::string()));
  if (answer.value("hang", false)) {
    for (;;) pause();
  }
  return answer.value("code", 0);
}
