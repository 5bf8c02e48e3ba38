// The idle program's memory: what it gives back, and the rendering settings
// made before GTK starts.
#include "platform/linux/process_memory.hpp"

#include "core/proc/child.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

using namespace zelto::platform::linux_desktop;
namespace fs = std::filesystem;

namespace {

// Resident KiB of the mapping that starts at this address, from /proc/self/smaps.
std::optional<long> resident_kib(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream want;
  want << std::hex << reinterpret_cast<std::uintptr_t>(start) << "-";
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(want.str(), 0) == 0) in = true;
    else if (in && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return std::nullopt;
}

// A file of its own on disk (page cache, not tmpfs, whose pages need swap to go).
class MappedFile {
 public:
  static constexpr std::size_t SIZE = 8u << 20;

  explicit MappedFile(int prot) : path_(fs::path(ZELTO_BINARY_DIR) / ("process-memory-" + std::to_string(::getpid()))) {
    {
      std::ofstream out(path_, std::ios::binary);
      for (std::size_t i = 0; i < SIZE; ++i) out.put(static_cast<char>(i * 7 + (i >> 12)));
    }
    fd_ = ::open(path_.c_str(), O_RDWR);
    ::fsync(fd_);  // clean pages: only those can be reclaimed without writing
    data_ = static_cast<unsigned char*>(::mmap(nullptr, SIZE, prot, MAP_PRIVATE, fd_, 0));
  }
  ~MappedFile() {
    if (data_ != MAP_FAILED) ::munmap(data_, SIZE);
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }

  bool on_tmpfs() const {
    struct statfs fs_info {};
    return ::statfs(path_.c_str(), &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC;
  }
  bool mapped() const { return data_ != MAP_FAILED; }
  const unsigned char* data() const { return data_; }

  // Reads every page (so each is resident) and tells whether all bytes are as written.
  bool read_back() const {
    for (std::size_t i = 0; i < SIZE; ++i)
      if (data_[i] != static_cast<unsigned char>(i * 7 + (i >> 12))) return false;
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  unsigned char* data_ = static_cast<unsigned char*>(MAP_FAILED);
};

}  // namespace

// Pages of a read-only mapping of a file (as library code is) go back to the
// system and are read again, unchanged, when used; a writable mapping holds the
// program's own data and is left as it is.
TEST(IdleMemory, ReadOnlyFilePagesGoBackAndReturnUnchangedWritableOnesStay) {
  struct Case {
    const char* name;
    int prot;
    bool given_back;
  };
  for (const Case& c : {Case{"read-only", PROT_READ, true}, Case{"writable", PROT_READ | PROT_WRITE, false}}) {
    SCOPED_TRACE(c.name);
    MappedFile file(c.prot);
    ASSERT_TRUE(file.mapped());
    if (file.on_tmpfs()) GTEST_SKIP() << "the build folder is on tmpfs, whose pages go only to swap";
    ASSERT_TRUE(file.read_back());
    const std::optional<long> before = resident_kib(file.data());
    ASSERT_TRUE(before.has_value());
    ASSERT_GE(*before, 7L * 1024) << "the file's pages were never resident";

    const std::size_t reclaimed = give_back_idle_memory();
    if (c.given_back) {
      EXPECT_GE(reclaimed, MappedFile::SIZE - (1u << 20)) << "as told";
    }
    const std::optional<long> after = resident_kib(file.data());
    ASSERT_TRUE(after.has_value());
    if (c.given_back) {
      EXPECT_LT(*after, 1024L) << "of " << *before << " KiB resident";
    } else {
      EXPECT_EQ(*after, *before);
    }
    EXPECT_TRUE(file.read_back()) << "the pages came back changed";
  }
}

// The rendering settings fill in what the environment leaves unset, and never
// pair a GTK without GL with WebKit's hardware buffers (its GTK 3 view aborts
// when it cannot get a GL context to draw them).
TEST(LeanRendering, SettingsFillTheGapsAndKeepGlWhereHardwareBuffersAreAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> shm, gl, monitor;  // as the user set them
    std::string want_shm, want_gl, want_monitor;  // after; "" is unset
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}, "1", "disable", "1"},
      {"hardware buffers asked", "0", {}, {}, "0", "", "1"},
      {"a GL of the user's", {}, "gles", {}, "1", "gles", "1"},
      {"the monitor wanted", {}, {}, "0", "1", "disable", "0"},
      {"empty values", "", "", "", "1", "disable", "1"},
  };
  const char* names[] = {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "GDK_GL", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"};
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string>* given[] = {&c.shm, &c.gl, &c.monitor};
    for (int i = 0; i < 3; ++i) {
      if (*given[i]) ::setenv(names[i], given[i]->value().c_str(), 1);
      else ::unsetenv(names[i]);
    }
    prefer_lean_rendering();
    const std::string* want[] = {&c.want_shm, &c.want_gl, &c.want_monitor};
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(names[i]);
      EXPECT_EQ(v ? std::string(v) : std::string(), *want[i]) << names[i];
      // Programs started from here see the variable as the user left it.
      const std::string shown = "${" + std::string(names[i]) + "-unset}";
      const zelto::proc::Finished child = zelto::proc::run({.program = "sh", .args = {"-c", "printf %s \"" + shown + "\""}});
      EXPECT_EQ(child.out, given[i]->value_or("unset")) << names[i] << " in a child";
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}
