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
// Every file the program reads back from its data folder and the desktop's
// folders comes through here. The open neither blocks (a FIFO in the file's
// place would hang it until a writer came) nor follows a last link (a link
// to such a thing, or to another user's file); only a regular file is read.
// Anything else in its place (a link, a folder, a FIFO, a device), a file
// over `max_bytes` and every read failure throw zelto::Error
// "read <path>: <what>": the caller treats the file as damaged.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);

}  // namespace zelto
