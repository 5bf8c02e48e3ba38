#pragma once
// Appending to the program's log files. Each line goes out in a single write
// on a descriptor opened for appending, so lines of concurrent writers (other
// threads, other processes) land whole. New log files are readable by their
// owner only (mode 0600).
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zelto::program {

// The one older file a rotated log keeps: "<name>.1" beside it.
std::filesystem::path rotated_log_path(const std::filesystem::path& file);

// Appends `line` and a line feed to the file, creating it when missing. With
// `max_bytes` set, a file that already holds something and would grow past it
// first becomes "<name>.1" (replacing an older one) and the line starts a new
// file. False when the file cannot be opened or written; callers ignore it.
bool append_line(const std::filesystem::path& file, std::string_view line, std::uint64_t max_bytes = 0);

}  // namespace zelto::program
