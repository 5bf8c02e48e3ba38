#pragma once
// Records that pages send as command arguments.
#include <cstdint>
#include <string>
#include <vector>

namespace zelto::app::ipc {

// A file-manager copy or move request (queue_add). Read from an object, where
// `mv` may be absent (false), or from an array of the five values in this order.
struct Job {
  std::string dir;  // "up": PC to phone; anything else: phone to PC
  std::string peer;
  std::vector<std::string> paths;
  std::string dest;
  bool mv = false;

  bool operator==(const Job&) const = default;
};

// One phone file to stage (stage_phone).
struct PhoneFile {
  std::string path;  // full phone path, '/' separators
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix milliseconds

  bool operator==(const PhoneFile&) const = default;
};

}  // namespace zelto::app::ipc
