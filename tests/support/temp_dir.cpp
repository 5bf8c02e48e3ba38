/*
 * TempDir makes a uniquely named folder under the system temp path and removes it, with everything
 * in it, when destroyed. The free functions read and write whole files in binary, get and set
 * modification times in milliseconds, and poll until a path is gone.
 */
#include "tests/support/temp_dir.hpp"

#include <thread>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

namespace zelto::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelto-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the string's buffer ends up holding the created
  // folder's name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::uint64_t mtime_ms(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // For example, tv_sec 2 and tv_nsec 345678901 give 2345; the part below a millisecond is
  // dropped.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

void set_mtime_ms(const std::filesystem::path& p, std::uint64_t ms) {
  timespec times[2];
  // UTIME_OMIT leaves the access time as it is, so only the modification time changes; 2345 ms
  // becomes 2 s and 345000000 ns.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

bool gone_within(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  // symlink_status counts a dangling symlink as still there, and any lookup error other than
  // not-found also keeps the loop waiting.
  while (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zelto::test
