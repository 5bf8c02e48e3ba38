#pragma once
// Reading an open descriptor to its end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelto {

// Appends everything left on `fd` to `out`, retrying interrupted reads. With
// `keep_tail`, only the last `keep_tail` bytes of `out` are kept (a file that
// grows while it is read stays bounded). Returns 0, or the errno of a failed read.
int read_all(int fd, std::string& out, std::size_t keep_tail = SIZE_MAX);

// The whole content of a regular file, or none when nothing is at `path`.
// Anything else in its place (a folder, a FIFO, which would hang a blocking
// open) and every read failure throw zelto::Error "read <path>: <system error>".
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace zelto
