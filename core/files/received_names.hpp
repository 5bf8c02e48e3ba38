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

struct CreatedFile {
  std::filesystem::path path;
  UniqueFd fd;  // open for writing
};

// Creates a new file for `name` in `folder` with O_CREAT|O_EXCL|O_NOFOLLOW
// (mode 0644), taking the next " (n)" name while the name is taken, so a file
// that appears between the choice and the creation is never overwritten.
// Throws std::system_error on any other failure.
CreatedFile create_unique_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace zelto::files
