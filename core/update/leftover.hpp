#pragma once
// The previous executable a self-update leaves beside the new one, removed at
// the next start.
#include <filesystem>
#include <optional>

namespace zelto::update {

// The executable's file name followed by ".old" ("zelto.exe" -> "zelto.exe.old").
std::filesystem::path update_leftover_path(const std::filesystem::path& exe);

// Deletes the update leftover; a missing file or any failure is ignored, and
// nothing happens when the executable's path is unknown.
void remove_update_leftover(const std::optional<std::filesystem::path>& exe);

}  // namespace zelto::update
