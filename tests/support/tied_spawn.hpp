#pragma once
// Starting a child program that cannot outlive the test that started it: a
// test process that aborts, crashes or is killed by ctest's timeout takes its
// children along, so no program keeps the LAN port, the port lock or a display
// for every later run on the machine.
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace zelto::test {

struct TiedSpawn {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  // Descriptors of this process to give the child as (from, to); `from` may be
  // close-on-exec, the child's `to` is not.
  std::vector<std::pair<int, int>> fds;
  std::string cwd;  // empty: this process's
};

// Starts the child with SIGKILL as its parent-death signal, or returns the
// errno of what failed (fork, a descriptor, the folder or exec) as a negative
// number. The signal follows the thread that calls this: a child must not
// outlive the thread that started it.
pid_t tied_spawn(const TiedSpawn& spec);

// This process's environment as children get it (without what the process
// set for itself alone), as TiedSpawn::env takes it.
std::vector<std::string> current_environment();

}  // namespace zelto::test
