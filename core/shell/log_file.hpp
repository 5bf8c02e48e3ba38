#pragma once
// Appending to the program's log files. Each line goes out in a single write
// on a descriptor opened for appending, so lines of concurrent writers (other
// threads, other processes) land whole.
#include <filesystem>
#include <string_view>

namespace zelto::shell {

// Appends `line` and a line feed to the file, creating it when missing.
// False when the file cannot be opened or written; callers ignore it.
bool append_line(const std::filesystem::path& file, std::string_view line);

}  // namespace zelto::shell
