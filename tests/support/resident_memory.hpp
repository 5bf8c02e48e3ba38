#pragma once
// This process's resident memory, for tests that bound what a burst leaves
// behind.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zelto::test {

// This process's resident memory in MiB.
inline double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    double kib = 0;
    fields >> kib;
    return kib / 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

}  // namespace zelto::test
