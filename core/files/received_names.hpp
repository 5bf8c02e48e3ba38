#pragma once
// Names of files that peers send to this PC: the offered name made safe, and
// a free name in the target folder that is taken without overwriting.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files/disk.hpp"

namespace zelto::files {

// The name for a file sent into the receive folder: the text after the last
// separator of either kind, control and forbidden characters (< > : " / \ | ? *)
// turned into "_", white space trimmed, leading and trailing dots removed;
// "file" when nothing is left.
std::string safe_file_name(std::string_view offered);

// The name for a file uploaded into a folder the peer chose: as above, but
// only trailing dots and spaces are removed (leading dots stay).
std::string safe_upload_name(std::string_view offered);

// The first free path for `name` in `folder`: the name itself, else the
// " (n)" names for n = 1, 2, ... An existing entry, a dangling link included,
// is taken; a failure to read the metadata counts as free.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);

// A file made for a transfer. Until a transfer takes it, it belongs to
// nobody: when it goes it is closed and removed again. A file on a folder that
// may stop answering is let go of on that folder's place (OutsideWork::let_go),
// never on the engine thread.
class CreatedFile {
 public:
  CreatedFile() = default;
  CreatedFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  CreatedFile(CreatedFile&& o) noexcept = default;
  CreatedFile& operator=(CreatedFile&& o) noexcept;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() { let_go(); }

  const std::filesystem::path& path() const { return path_; }
  // Hands the open descriptor over to whoever keeps the file from now on.
  int take() { return fd_.release(); }

 private:
  void let_go();

  std::filesystem::path path_;
  UniqueFd fd_;  // open for writing; empty once taken
};

// Makes `folder` with its missing parents, each call through `disk`'s seam;
// 0, or the errno value of the failure (ENOTDIR where a part is a file).
int make_folders(const Disk& disk, const std::string& folder);

// Creates a new file for `name` in `folder` with O_CREAT|O_EXCL|O_NOFOLLOW
// (mode 0644) through `disk`, taking the next " (n)" name while the name is
// taken, so a file that appears between the choice and the creation is never
// overwritten. Throws std::system_error on any other failure.
CreatedFile create_unique_file(const Disk& disk, const std::filesystem::path& folder, const std::string& name);

}  // namespace zelto::files
