#include "core/files/pcfs_listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/files/tree_ops.hpp"
#include "core/rt/silence.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"
#include "core/util/unix_time.hpp"

namespace zelto::files {

nlohmann::json to_json(const ListItem& item) {
  return {{"n", item.n}, {"d", item.d}, {"s", item.s}, {"m", item.m}, {"h", item.h}};
}

nlohmann::json to_json(const WalkItem& item) { return {{"p", item.p}, {"d", item.d}, {"s", item.s}}; }

namespace {

std::uint64_t item_size(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

ListItem list_item(const std::string& name, const struct stat& st) {
  return {text::utf8_lossy(name), S_ISDIR(st.st_mode), item_size(st), unix_millis(st.st_mtim),
          !name.empty() && name[0] == '.'};
}

std::vector<ListItem> list_folder(const Disk& disk, const std::string& folder) {
  std::vector<DirEntry> entries;
  if (int e = disk.read_dir(folder, entries)) throw_errno(e);
  std::vector<ListItem> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    std::string full = native_join(folder, entry.name);
    struct stat st;
    if (disk.stat(full, st) != 0 && disk.lstat(full, st) != 0) continue;
    out.push_back(list_item(entry.name, st));
  }
  std::stable_sort(out.begin(), out.end(), [](const ListItem& a, const ListItem& b) { return a.n < b.n; });
  return out;
}

namespace {

// A folder entry whose metadata could be read.
struct WalkEntry {
  std::string name;  // host bytes
  bool dir = false;
  std::uint64_t size = 0;
};

struct WalkFrame {
  std::string folder;  // host path
  std::string prefix;  // "p" of the folder itself followed by "/", or empty
  std::vector<WalkEntry> entries;
  std::size_t next = 0;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Up to `cap` entries of a folder whose metadata can be read, in the folder's
// order. Entries whose metadata cannot be read are left out and do not count:
// the folder is read on until `cap` are found or it ends. A read error ends
// the folder as its end would.
int read_walk_entries(const Disk& disk, const std::string& folder, std::size_t cap, std::vector<WalkEntry>& out) {
  UniqueFd fd;
  if (int e = disk.open(folder, O_RDONLY | O_DIRECTORY, FsCall::open_dir, fd)) return e;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return errno;
  fd.release();
  while (out.size() < cap) {
    struct dirent* d = ::readdir(dir.get());
    if (!d) break;
    rt::heard();
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    std::string name = d->d_name;
    struct stat st;
    if (disk.lstat_at(::dirfd(dir.get()), name, native_join(folder, name), st) != 0) continue;
    out.push_back({std::move(name), S_ISDIR(st.st_mode), item_size(st)});
  }
  return 0;
}

std::string wire_relative(const std::string& name) {
  std::string p = text::utf8_lossy(name);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace

std::vector<WalkItem> walk_folder(const Disk& disk, const std::string& folder, const PcfsLimits& limits) {
  std::vector<WalkItem> out;
  // Entries past the limit are never reached, so a folder is read only as far
  // as the limit can still use (one entry more proves it exceeded); an
  // explicit stack keeps deep trees off the call stack.
  auto open_frame = [&](std::string path, std::string prefix) {
    WalkFrame f{std::move(path), std::move(prefix), {}, 0};
    if (int e = read_walk_entries(disk, f.folder, limits.walk_entries - out.size() + 1, f.entries)) throw_errno(e);
    return f;
  };
  std::vector<WalkFrame> stack;
  stack.push_back(open_frame(folder, ""));
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const WalkEntry& entry = top.entries[top.next++];
    if (out.size() >= limits.walk_entries) throw Error("文件太多（超过 5 万个）");
    out.push_back({top.prefix + wire_relative(entry.name), entry.dir, entry.size});
    if (entry.dir) stack.push_back(open_frame(native_join(top.folder, entry.name), out.back().p + "/"));
  }
  return out;
}

template <class Item>
Page make_page(const std::vector<Item>& items, std::uint64_t offset, const std::string& rid,
               const PcfsLimits& limits) {
  Page page;
  page.object = nlohmann::json::object();
  std::size_t total = items.size();
  if (offset >= total) {
    page.payload = "[]";
    return page;
  }
  // The reply header the engine will send, with the largest `next` possible.
  nlohmann::json header = {{"next", total}, {"ok", true}, {"rid", rid}, {"t", "fs.res"}};
  std::size_t header_bytes = header.dump().size();
  std::size_t budget = limits.frame_plaintext > 4 + header_bytes ? limits.frame_plaintext - 4 - header_bytes : 0;

  std::string payload = "[";
  std::size_t i = static_cast<std::size_t>(offset);
  std::size_t count = 0;
  while (i < total && count < limits.page_entries) {
    std::string item = to_json(items[i]).dump();
    std::size_t grown = payload.size() + (count ? 1 : 0) + item.size() + 1;
    if (count > 0 && grown > budget) break;
    if (count) payload += ',';
    payload += item;
    ++i;
    ++count;
  }
  payload += ']';
  page.payload = std::move(payload);
  if (i < total) page.object["next"] = i;
  return page;
}

template Page make_page(const std::vector<ListItem>&, std::uint64_t, const std::string&, const PcfsLimits&);
template Page make_page(const std::vector<WalkItem>&, std::uint64_t, const std::string&, const PcfsLimits&);

}  // namespace zelto::files
