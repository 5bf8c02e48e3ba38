#pragma once
// The processes of the machine as /proc shows them, for tests that check
// which children a window, the program or a run keeps.
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace zelto::test {

// The children of `parent`, zombies included.
std::set<pid_t> children_of(pid_t parent);
// WebKit's web processes below `root`, directly or through a helper process.
std::vector<pid_t> web_processes_below(pid_t root);
// Every process of WebKit's below `root`: web processes and the network process.
std::vector<pid_t> webkit_processes_below(pid_t root);

// The names of a process's threads (15 characters each, as the kernel keeps them).
std::vector<std::string> thread_names(pid_t pid);
// Whether a mapping of the process names a file whose path holds `part`.
bool maps_file(pid_t pid, const std::string& part);

}  // namespace zelto::test
