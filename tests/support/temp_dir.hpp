#pragma once
// A fresh temporary folder per test, removed with everything in it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zelto::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// A file's modification time in Unix milliseconds (0 when it cannot be read),
// and setting it.
std::uint64_t mtime_ms(const std::filesystem::path& p);
void set_mtime_ms(const std::filesystem::path& p, std::uint64_t ms);
// True once nothing is at `p`, false when something still is after `limit`.
// The program removes what a transfer leaves behind off the engine thread,
// on the outside pool: a test waits for that removal, never for a while.
bool gone_within(const std::filesystem::path& p, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zelto::test
