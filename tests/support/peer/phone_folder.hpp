#pragma once
// A phone's storage for tests: a host folder answered under phone-style
// paths ("/sdcard/DCIM/a.jpg" is <root>/sdcard/DCIM/a.jpg), with the replies
// of the phone app's file-system ops. The scripted phone of the unit tests
// and `testpeer serve-phone` both answer from it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace zelto::test {

struct PhoneReply {
  json::Value header;  // the op's reply keys ("ok" is added by whoever sends it)
  std::vector<std::uint8_t> payload;
};

class PhoneFolder {
 public:
  explicit PhoneFolder(std::filesystem::path root, std::size_t page_size = 500);

  const std::filesystem::path& root() const { return root_; }
  std::size_t page_size() const { return page_size_; }

  // Runs "roots", "list", "walk", "stat", "mkdir", "rename", "delete",
  // "copy", "move" or "thumb"; throws zelto::Error with the phone's text.
  PhoneReply handle(const std::string& op, const json::Value& args) const;

  // The host path of a phone path; throws zelto::Error "路径无效" for a
  // relative path or one with "..".
  std::filesystem::path host_path(const std::string& phone_path) const;
  // A file's contents for a pull; throws zelto::Error.
  std::string read(const std::string& phone_path) const;
  // Its last modification in Unix milliseconds (0 when unknown).
  std::uint64_t modified(const std::string& phone_path) const;
  // Where a file offered into `phone_dir` under `name` is saved: the name,
  // else "name (k)".
  std::filesystem::path free_target(const std::string& phone_dir, const std::string& name) const;

 private:
  std::filesystem::path root_;
  std::size_t page_size_;
};

}  // namespace zelto::test
