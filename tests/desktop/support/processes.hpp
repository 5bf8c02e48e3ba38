#pragma once
// The processes of the machine as /proc shows them, for tests that check
// which children a window or the program keeps.
#include <sys/types.h>

#include <vector>

namespace zelto::test {

// WebKit's web processes below `root`, directly or through a helper process.
std::vector<pid_t> web_processes_below(pid_t root);
// Every process of WebKit's below `root`: web processes and the network process.
std::vector<pid_t> webkit_processes_below(pid_t root);

}  // namespace zelto::test
