/*
 * Reads and writes the history file and the image files beside it. history_file_text and
 * parse_history_file are the two directions of the JSON format, a schema number followed by a list
 * of items, and read_item requires only id and at. load_history prepares the folder, parses what
 * it can, drops expired items and image items whose file is missing, then sorts and caps the list.
 * It also deletes every image file that no kept item names. prepare_history_dir and
 * write_private_file keep the folder and the image files owner-only.
 */
#include "core/clip/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/crypto/hash.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/read_all.hpp"

namespace zelto::clip {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ITEM_FIELDS[] = {"id", "kind", "text", "from", "at", "thumb", "hash"};
const json::RecordShape ITEM_SHAPE{"HistoryItem", ITEM_FIELDS, 2};
constexpr std::string_view FILE_FIELDS[] = {"schema", "items"};
const json::RecordShape FILE_SHAPE{"HistoryFile", FILE_FIELDS, 0};

HistoryItem read_item(json::Reader& r) {
  HistoryItem item;
  r.read_record(
      ITEM_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: item.id = r.read_u64(); break;
          case 1: item.kind = r.read_string(); break;
          case 2: item.text = r.read_string(); break;
          case 3: item.from = r.read_string(); break;
          case 4: item.at = r.read_u64(); break;
          case 5: item.thumb = r.read_option_string(); break;
          case 6: item.hash = r.read_string(); break;
        }
      },
      // id and at are required; the rest keep their defaults.
      [](std::size_t i) { return i != 0 && i != 4; });
  return item;
}

bool is_image_file_name(const std::string& name) {
  // The 10 characters are the 6 of "image-" and the 4 of ".png". Only the prefix and suffix are
  // checked, so any name between them matches.
  return name.size() >= 10 && name.rfind("image-", 0) == 0 && name.compare(name.size() - 4, 4, ".png") == 0;
}

}  // namespace

// Text and image contents are hashed the same way. record_history keeps the two kinds apart by
// comparing kind before hash.
std::string clip_hash(const ClipContent& content) { return crypto::sha256_hex(content.bytes()); }

fs::path history_image_path(const fs::path& dir, std::uint64_t id) {
  return dir / ("image-" + std::to_string(id) + ".png");
}

json::Ordered history_item_to_json(const HistoryItem& item) {
  json::Ordered o = json::Ordered::object();
  o["id"] = item.id;
  o["kind"] = item.kind;
  o["text"] = item.text;
  o["from"] = item.from;
  o["at"] = item.at;
  // thumb is left out when absent and read back as empty through read_option_string.
  if (item.thumb) o["thumb"] = *item.thumb;
  o["hash"] = item.hash;
  return o;
}

std::string history_file_text(const std::vector<HistoryItem>& items) {
  json::Ordered doc = json::Ordered::object();
  doc["schema"] = 1;
  doc["items"] = json::Ordered::array();
  for (const HistoryItem& item : items) doc["items"].push_back(history_item_to_json(item));
  return json::to_pretty(doc);
}

HistoryFile parse_history_file(std::string_view text) {
  json::Reader r(text);
  HistoryFile file;
  // schema starts at 0, so a file without a schema field reads as 0. Its value is not checked
  // here.
  file.schema = 0;
  r.read_record(
      FILE_SHAPE,
      [&](std::size_t i) {
        if (i == 0) {
          file.schema = r.read_u64();
        } else {
          // Each element is parsed by read_item. One bad item throws, and load_history then
          // discards the whole file.
          r.read_seq([&] { file.items.push_back(read_item(r)); });
        }
      },
      [](std::size_t) { return true; });
  r.end();
  return file;
}

bool prepare_history_dir(const fs::path& dir) {
  std::error_code ec;
  // Errors creating the parent are ignored; the mkdir and lstat below decide the result.
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symlink or a file at this path makes the folder count as
  // unusable.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // An older folder may have been made under a wider umask.
  if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  return true;
}

bool write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_NOFOLLOW makes the open fail when the final path component is a symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A file left by an earlier run keeps its mode through O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  // On any failure the partial file is removed, so no truncated image remains under the item's
  // name.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::vector<HistoryItem> load_history(const fs::path& dir, std::uint64_t now_ms) {
  prepare_history_dir(dir);
  std::vector<HistoryItem> items;
  try {
    if (std::optional<std::string> text = read_regular_file(dir / HISTORY_FILE_NAME))
      items = parse_history_file(*text).items;
  } catch (const Error&) {
    // Damaged, not a regular file or unreadable: an empty history replaces it.
    items.clear();
  }

  const std::uint64_t cut_off = now_ms > HISTORY_TTL_MS ? now_ms - HISTORY_TTL_MS : 0;
  std::vector<HistoryItem> kept;
  for (HistoryItem& item : items) {
    // Expired items are skipped, along with their files, which the sweep below removes.
    if (item.at < cut_off) continue;
    // Stamped by a clock that was ahead and has been put right: the item is
    // as recent as can be, not weeks in the future (its age would read
    // "刚刚" for as long, and it would outlive its day). Ties go by id, the
    // order the items were recorded in.
    item.at = std::min(item.at, now_ms);
    if (item.kind == KIND_IMAGE) {
      item.image = history_image_path(dir, item.id);
      std::error_code ec;
      // An image item whose file is gone is dropped, since it could not be recopied.
      if (!fs::exists(*item.image, ec)) continue;
    }
    kept.push_back(std::move(item));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const HistoryItem& a, const HistoryItem& b) {
    // Newest first. Example: two items both at 500 with ids 7 and 9 put 9 first.
    return a.at != b.at ? a.at > b.at : a.id > b.id;
  });
  // Cutting from the end keeps the newest MAX_HISTORY_ITEMS.
  if (kept.size() > MAX_HISTORY_ITEMS) kept.resize(MAX_HISTORY_ITEMS);

  std::set<std::string> wanted;
  for (const HistoryItem& item : kept) {
    if (item.image) wanted.insert(item.image->filename().string());
  }
  std::error_code ec;
  // The sweep stops at the first iteration error, and removal errors are ignored. An unwanted file
  // may therefore survive until the next load.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_image_file_name(name) && !wanted.count(name)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return kept;
}

void delete_history_image(const HistoryItem& item) {
  if (!item.image) return;
  std::error_code ec;
  fs::remove(*item.image, ec);
}

}  // namespace zelto::clip
