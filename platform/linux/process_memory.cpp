#include "platform/linux/process_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>

#include "core/proc/child.hpp"

namespace zelto::platform::linux_desktop {

namespace {

// An empty value counts as unset, as GDK and WebKit read it. The programs the
// program starts (an image viewer, a browser) do not inherit the setting.
void set_unless_given(const char* name, const char* value) {
  const char* given = g_getenv(name);
  if (!given || !*given) proc::set_env_for_this_process(name, value);
}

// The clean pages that only this process maps: what a page-out can reclaim.
std::size_t private_clean_bytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Private_Clean:", 0) == 0) return std::stoull(line.substr(14)) * 1024;
  return 0;
}

}  // namespace

void prefer_lean_rendering() {
  set_unless_given("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1");
  // GTK 3's WebKit view draws hardware buffers through a GDK GL context and
  // aborts without one: GL goes only where the pages come in shared memory.
  if (std::strcmp(g_getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), "0") != 0) set_unless_given("GDK_GL", "disable");
  set_unless_given("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
}

std::size_t give_back_idle_memory() {
  ::malloc_trim(0);
  const std::size_t clean_before = private_clean_bytes();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    std::getline(fields >> std::ws, path);
    // Only what is read again from its file unchanged: writable mappings hold
    // the program's data, and devices and memfds are no files to read back.
    if (perms.size() < 4 || perms[1] == 'w' || perms[3] != 'p') continue;
    if (path.empty() || path[0] != '/' || path.rfind("/dev/", 0) == 0 || path.rfind("/memfd:", 0) == 0) continue;
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end <= start) continue;
    // Pages another process maps too are left where they are by the kernel.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  const std::size_t clean_after = private_clean_bytes();
  return clean_before > clean_after ? clean_before - clean_after : 0;
}

}  // namespace zelto::platform::linux_desktop
