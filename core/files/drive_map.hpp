#pragma once
// Drive letters mapped to host folders: how a Windows-shaped path from a peer
// becomes a path of this machine, and back. On Linux C: is "/" unless told
// otherwise; tests map drives to temporary folders.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/winpath.hpp"

namespace zelto::files {

class DriveMap {
 public:
  // C: -> "/".
  DriveMap();
  // No drives at all.
  static DriveMap empty();

  // Maps `letter` (any case) to an absolute host folder, replacing an earlier
  // mapping; the folder is kept in lexically normal form.
  void map(char letter, const std::string& folder);
  void unmap(char letter);

  // The host folder of a drive, or none.
  std::optional<std::string> folder(char letter) const;
  // Mapped letters in order A..Z with their folders.
  const std::map<char, std::string>& drives() const { return drives_; }

  // The host path of a checked wire path; none when its drive is not mapped.
  // The result is a byte string for the system calls.
  std::optional<std::string> to_native(const WinPath& path) const;
  // The wire form of a host path under the drive whose folder is the longest
  // prefix of it, or none when it lies outside every drive or a component
  // cannot be carried exactly on the wire (not UTF-8, or refused by
  // validate_path).
  std::optional<WinPath> to_wire(const std::string& native) const;
  // The drive whose folder is the longest prefix of a host path, with the
  // components of the path below that folder as they are (bytes, unchecked);
  // none for a relative path or one outside every drive.
  std::optional<std::pair<char, std::vector<std::string>>> locate(const std::string& native) const;

 private:
  std::map<char, std::string> drives_;
};

}  // namespace zelto::files
