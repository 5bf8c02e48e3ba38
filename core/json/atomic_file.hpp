#pragma once
// The atomic save every store of the program uses: the whole text goes to the
// sibling "<name>.json.tmp", which is flushed to disk and then renamed over the
// target; the folder is flushed after the rename. A power loss therefore leaves
// either the old file or the new one, never an empty or half-written one.
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace zelto::json {

// The sibling temporary file: the path with its extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Writes `content` atomically, readable by the user alone unless a wider
// `mode` is asked for (files meant for other programs, such as desktop
// entries); the temporary file gets the mode before any byte is written.
// Errors: "write <temporary path>: <system error>" and
// "rename <temporary path> -> <path>: <system error>" (the target is then intact).
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

}  // namespace zelto::json
