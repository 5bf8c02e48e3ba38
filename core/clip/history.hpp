#pragma once
// The clipboard history's records and its file: clip-history/history.json
// with one PNG file per image item, image-<id>.png, beside it.
//
// The folder holds what the user copied, passwords included when no hint was
// set: it is created with mode 0700 and every file in it is written 0600.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/protocol/clip_content.hpp"

namespace zelto::clip {

inline constexpr std::size_t MAX_HISTORY_ITEMS = 30;
inline constexpr std::uint64_t HISTORY_TTL_MS = 86'400'000;  // 24 hours
// Longest recorded text, in Unicode scalar values.
inline constexpr std::size_t MAX_CLIP_TEXT_CHARS = 20'000;
// Thumbnails fit in THUMB_MAX_SIDE x THUMB_MAX_SIDE.
inline constexpr std::uint32_t THUMB_MAX_SIDE = 160;

inline constexpr const char* HISTORY_FILE_NAME = "history.json";
inline constexpr const char* KIND_TEXT = "text";
inline constexpr const char* KIND_IMAGE = "image";
inline constexpr const char* FROM_PC = "pc";
inline constexpr const char* FROM_PHONE = "phone";

struct HistoryItem {
  std::uint64_t id = 0;
  std::string kind = KIND_TEXT;  // "text" or "image"
  std::string text;              // empty for an image
  std::string from;              // "pc" or "phone"
  std::uint64_t at = 0;          // Unix milliseconds of the copy or the last recopy
  std::optional<std::string> thumb;  // image items: "data:image/png;base64,..."
  std::string hash;              // clip_hash of the content
  // In memory only: the image item's file, rebuilt from the id after loading.
  std::optional<std::filesystem::path> image;

  bool operator==(const HistoryItem&) const = default;
};

// The whole of history.json: schema (written as 1) and the items, newest first.
struct HistoryFile {
  std::uint64_t schema = 1;
  std::vector<HistoryItem> items;
};

// Lower-case hexadecimal SHA-256 of the content's bytes: the UTF-8 text or the
// PNG file. The kind is not hashed.
std::string clip_hash(const ClipContent& content);

// <dir>/image-<id>.png
std::filesystem::path history_image_path(const std::filesystem::path& dir, std::uint64_t id);

// One item as the file and the pages see it: id, kind, text, from, at, thumb
// (left out when absent), hash.
json::Ordered history_item_to_json(const HistoryItem& item);
// The text of history.json: schema 1 and the items, pretty-printed.
std::string history_file_text(const std::vector<HistoryItem>& items);

// Lenient reading: a missing schema reads as 0 and is not checked, missing
// items as none, unknown keys are skipped; in an item id and at are required,
// a missing kind reads as "text", missing text, from and hash as empty and a
// missing or null thumb as absent. Throws json::DecodeError.
HistoryFile parse_history_file(std::string_view text);

// Creates the folder (mode 0700; errors ignored) and returns the items worth
// keeping, newest first: at most MAX_HISTORY_ITEMS, none older than
// HISTORY_TTL_MS before now_ms, image items only when their file exists; a
// time ahead of now_ms reads as now_ms (the file keeps it until saved). A
// missing or unreadable file gives none. Every image file no kept item refers
// to is deleted. Nothing is saved.
std::vector<HistoryItem> load_history(const std::filesystem::path& dir, std::uint64_t now_ms);

// Removes the item's image file, if it has one; errors are ignored.
void delete_history_image(const HistoryItem& item);

// Creates the folder with mode 0700 when it is missing and narrows it to 0700
// when it exists. False when it cannot be created.
bool prepare_history_dir(const std::filesystem::path& dir);

// Writes a file of the history folder with mode 0600; false on any failure
// (a partly written file is removed).
bool write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zelto::clip
