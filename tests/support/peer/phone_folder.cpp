/*
 * Stands in for a phone's file system over a folder on the host: `handle` takes an operation name
 * and JSON arguments and returns a reply header with an optional payload. Phone paths are absolute
 * slash paths that `host_path` maps under `root_`, refusing "..". "list" and "walk" build JSON
 * entry arrays that `page` slices by offset and `page_size_`. Every failure is thrown as an Error
 * carrying the text the reply should show.
 */
#include "tests/support/peer/phone_folder.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/files/winpath.hpp"
#include "core/image/jpeg_codec.hpp"
#include "core/util/error.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

// Throws when the key is missing or its value is not a string.
std::string text_arg(const json::Value& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw Error(std::string("缺少参数 ") + key);
  return it->get<std::string>();
}

// A missing or non-unsigned offset means the first page.
std::uint64_t offset_arg(const json::Value& args) {
  auto it = args.find("offset");
  return it != args.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Milliseconds since the epoch, taken by converting the file clock to the system clock; an
// unreadable time or one before the epoch gives 0.
std::uint64_t millis(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(t).time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// For a folder "s" is its number of direct children, for a file its byte size; "h" marks names
// beginning with a dot. A folder with three entries gives s = 3.
json::Value list_entry(const fs::directory_entry& e) {
  std::error_code ec;
  const bool dir = e.is_directory(ec);
  std::uint64_t size = 0;
  if (dir) {
    size = static_cast<std::uint64_t>(std::distance(fs::directory_iterator(e.path(), ec), fs::directory_iterator()));
  } else {
    size = static_cast<std::uint64_t>(e.file_size(ec));
  }
  const std::string name = e.path().filename().string();
  return {{"n", name}, {"d", dir}, {"s", size}, {"m", millis(e.path())}, {"h", name.starts_with(".")}};
}

// Keeps entries [offset, offset + page_size) and sets "next" only when more remain. With 250
// entries and a page of 100, offset 0 returns items 0 to 99 with next = 100, and offset 200
// returns 50 items and no "next". An offset past the end gives an empty array.
PhoneReply page(std::vector<json::Value> entries, std::uint64_t offset, std::size_t page_size) {
  PhoneReply r;
  r.header = json::Value::object();
  json::Value items = json::Value::array();
  std::size_t end = std::min<std::size_t>(entries.size(), static_cast<std::size_t>(offset) + page_size);
  for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) items.push_back(std::move(entries[i]));
  if (end < entries.size()) r.header["next"] = end;
  // The payload is the array as compact JSON text; the header carries only "next".
  std::string text = items.dump();
  r.payload.assign(text.begin(), text.end());
  return r;
}

// Two error codes map to fixed messages; any other uses the system's message.
[[noreturn]] void fail(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) throw Error("文件不存在");
  if (ec == std::errc::file_exists) throw Error("已存在同名文件或文件夹");
  throw Error(ec.message());
}

// Depth first, with each folder's names sorted, and paths relative to the start folder joined with
// '/'. A folder "a" that holds "b" gives "a" and then "a/b".
void walk(const fs::path& folder, const std::string& prefix, std::vector<json::Value>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) fail(ec);
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string p = prefix + e.path().filename().string();
    // A symlink is listed as a non-folder, so the walk never descends through it.
    const bool dir = e.is_symlink() ? false : e.is_directory();
    out.push_back({{"p", p}, {"d", dir}, {"s", dir ? 0 : static_cast<std::uint64_t>(e.file_size(ec))}});
    if (dir) walk(e.path(), p + "/", out);
  }
}

}  // namespace

PhoneFolder::PhoneFolder(fs::path root, std::size_t page_size) : root_(std::move(root)), page_size_(page_size) {}

// A leading slash is required. Empty and "." pieces are dropped and ".." throws, so
// "/sdcard//x/./y" maps to root/sdcard/x/y, and "/" maps to the root itself.
fs::path PhoneFolder::host_path(const std::string& phone_path) const {
  if (phone_path.empty() || phone_path[0] != '/') throw Error("路径无效");
  fs::path out = root_;
  std::size_t start = 1;
  while (start <= phone_path.size()) {
    std::size_t slash = phone_path.find('/', start);
    std::string piece = phone_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") throw Error("路径无效");
    if (!piece.empty() && piece != ".") out /= piece;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string PhoneFolder::read(const std::string& phone_path) const {
  fs::path p = host_path(phone_path);
  std::error_code ec;
  // Folders and missing paths both give the same error.
  if (!fs::is_regular_file(p, ec)) throw Error("文件不存在");
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t PhoneFolder::modified(const std::string& phone_path) const { return millis(host_path(phone_path)); }

fs::path PhoneFolder::free_target(const std::string& phone_dir, const std::string& name) const {
  fs::path folder = host_path(phone_dir);
  fs::path candidate = folder / name;
  std::error_code ec;
  // Numbered names are tried from k = 1 until nothing exists; `symlink_status` makes a dangling
  // link count as taken.
  for (unsigned long long k = 1; fs::exists(fs::symlink_status(candidate, ec)); ++k) {
    candidate = folder / files::numbered_name(name, k);
  }
  return candidate;
}

PhoneReply PhoneFolder::handle(const std::string& op, const json::Value& args) const {
  std::error_code ec;
  PhoneReply empty{json::Value::object(), {}};
  // A fixed volume with constant sizes, whatever the root holds.
  if (op == "roots") {
    return {{{"home", "/sdcard"}, {"volumes", json::Value::array({{{"name", "内部存储"}, {"path", "/sdcard"},
                                                                  {"total", 64000000000ull}, {"free", 1000000000ull}}})}},
            {}};
  }
  if (op == "list") {
    fs::path folder = host_path(text_arg(args, "path"));
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) fail(ec);
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<json::Value> out;
    for (const auto& e : entries) out.push_back(list_entry(e));
    return page(std::move(out), offset_arg(args), page_size_);
  }
  if (op == "walk") {
    std::vector<json::Value> out;
    walk(host_path(text_arg(args, "path")), "", out);
    return page(std::move(out), offset_arg(args), page_size_);
  }
  if (op == "stat") {
    fs::path p = host_path(text_arg(args, "path"));
    // A missing path is answered with a null entry instead of an error.
    if (!fs::exists(fs::symlink_status(p, ec))) return {{{"e", nullptr}}, {}};
    return {{{"e", list_entry(fs::directory_entry(p))}}, {}};
  }
  if (op == "mkdir") {
    fs::path p = host_path(text_arg(args, "path"));
    if (fs::exists(fs::symlink_status(p, ec))) throw Error("已存在同名文件或文件夹");
    // Parent folders that are missing are created as well.
    fs::create_directories(p, ec);
    if (ec) fail(ec);
    return empty;
  }
  if (op == "rename") {
    fs::path from = host_path(text_arg(args, "path"));
    fs::path to = host_path(text_arg(args, "to"));
    // An existing target is refused before renaming; a missing source fails in the rename itself.
    if (fs::exists(fs::symlink_status(to, ec))) throw Error("已存在同名文件或文件夹");
    fs::rename(from, to, ec);
    if (ec) fail(ec);
    return empty;
  }
  auto paths_arg = [&] {
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) throw Error("缺少参数 paths");
    std::vector<fs::path> out;
    // A non-string element becomes "", which `host_path` rejects.
    for (const auto& p : *it) out.push_back(host_path(p.is_string() ? p.get<std::string>() : ""));
    return out;
  };
  if (op == "delete") {
    // Paths are handled in order, so a missing one throws after the earlier ones are already
    // removed.
    for (const auto& p : paths_arg()) {
      if (!fs::exists(fs::symlink_status(p, ec))) throw Error("文件不存在");
      fs::remove_all(p, ec);
      if (ec) fail(ec);
    }
    return empty;
  }
  if (op == "copy" || op == "move") {
    std::string dir = text_arg(args, "dir");
    for (const auto& p : paths_arg()) {
      // Each item gets a free name in the target folder, so copying into its own folder yields a
      // numbered copy instead of an error.
      fs::path target = free_target(dir, p.filename().string());
      if (op == "move") {
        fs::rename(p, target, ec);
      } else {
        fs::copy(p, target, fs::copy_options::recursive, ec);
      }
      if (ec) fail(ec);
    }
    return empty;
  }
  if (op == "thumb") {
    fs::path p = host_path(text_arg(args, "path"));
    if (!fs::is_regular_file(p, ec)) throw Error("没有预览");
    auto it = args.find("px");
    // The size defaults to 96 and is clamped to 1 to 512; the image is a uniform square of that
    // size, whatever the file holds.
    std::uint32_t px = it != args.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 96;
    px = std::clamp<std::uint32_t>(px, 1, 512);
    image::Image img{px, px, 3, std::vector<std::uint8_t>(std::size_t{px} * px * 3, 200)};
    auto jpeg = image::encode_jpeg(img);
    if (!jpeg) throw Error("没有预览");
    return {{{"mime", "image/jpeg"}}, std::move(*jpeg)};
  }
  // Any other operation name is refused with an error naming it.
  throw Error("不支持的操作：" + op);
}

}  // namespace zelto::test
