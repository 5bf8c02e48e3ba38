#pragma once
// A fresh temporary folder per test, removed with everything in it.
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

}  // namespace zelto::test
