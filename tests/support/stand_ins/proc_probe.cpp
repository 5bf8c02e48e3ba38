// A stand-in child that reports what it inherited: its open descriptors (with
// their targets), and the SigBlk and SigIgn lines of /proc/self/status.
//   proc_probe [FILE]   the report goes to FILE, else to standard output
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::ostringstream report;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 2;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    report << "fd " << fd << " " << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") << "\n";
  }
  closedir(dir);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) report << line << "\n";
  }
  if (argc > 1) {
    std::ofstream out(argv[1] + std::string(".tmp"));
    out << report.str();
    out.close();
    std::rename((argv[1] + std::string(".tmp")).c_str(), argv[1]);
  } else {
    std::fputs(report.str().c_str(), stdout);
  }
  return 0;
}
