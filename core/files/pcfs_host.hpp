#pragma once
// The three desktop-dependent operations of the PC file-system service:
// starting places, deletion and thumbnails. A host is shared by all requests
// at once and keeps no state of its own besides the files it works on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/disk.hpp"
#include "core/files/winpath.hpp"

namespace zelto::files {

class PcfsHost {
 public:
  explicit PcfsHost(Disk disk) : disk_(std::move(disk)) {}
  virtual ~PcfsHost() = default;

  // {"home": wire path, "volumes": [{name, path, total, free, kind}]}.
  virtual nlohmann::json places() const = 0;
  // Deletes paths already checked by validate_path, none of them a drive
  // root; throws zelto::Error with the user text on the first failure.
  virtual void delete_paths(const std::vector<WinPath>& paths) const = 0;
  // JPEG bytes of a preview with an edge of `px` (32-512), or none.
  virtual std::optional<std::vector<std::uint8_t>> thumbnail(const WinPath& path, unsigned px) const = 0;

  // The drive map and the system-call seam every op goes through.
  const Disk& disk() const { return disk_; }

 private:
  Disk disk_;
};

// The host that needs nothing but the file system: the home folder and the
// mapped drives, permanent deletion, no thumbnails.
class PlainHost : public PcfsHost {
 public:
  explicit PlainHost(Disk disk = Disk()) : PcfsHost(std::move(disk)) {}

  nlohmann::json places() const override;
  void delete_paths(const std::vector<WinPath>& paths) const override;
  std::optional<std::vector<std::uint8_t>> thumbnail(const WinPath& path, unsigned px) const override;
};

// The home folder as a wire path: USERPROFILE, else HOME (values that are not
// UTF-8 count as unset), else "/". A value that is already a Windows-shaped
// path is kept; a host path is put under its drive. When it lies outside
// every drive the first drive's root stands in.
WinPath home_place(const DriveMap& drives);

// One "drive" volume per mapped drive whose folder can be read, in letter
// order: {name "D:", path "D:\\", total, free}, the sizes from statvfs (0
// when that fails).
nlohmann::json drive_volumes(const Disk& disk);

// A volume object of the "roots" reply.
nlohmann::json volume_object(const std::string& name, const std::string& path, std::uint64_t total,
                             std::uint64_t free, const std::string& kind);

}  // namespace zelto::files
