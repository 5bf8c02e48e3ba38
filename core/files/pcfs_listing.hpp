#pragma once
// The read side of the file-system service: list and walk entries, and the
// paging that cuts them into replies.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "core/files/disk.hpp"

namespace zelto::files {

struct PcfsLimits {
  std::size_t page_entries = 3000;
  std::size_t walk_entries = 50000;
  // The largest plaintext a sealed frame may carry: the reader's record limit
  // of 1,052,688 bytes less the 16-byte tag.
  std::size_t frame_plaintext = 1'052'672;
};

// One list entry {n, d, s, m, h}.
struct ListItem {
  std::string n;  // UTF-8 (converted lossily from the host's bytes)
  bool d = false;
  std::uint64_t s = 0;
  std::uint64_t m = 0;
  bool h = false;
};
nlohmann::json to_json(const ListItem& item);

// One walk entry {p, d, s}.
struct WalkItem {
  std::string p;
  bool d = false;
  std::uint64_t s = 0;
};
nlohmann::json to_json(const WalkItem& item);

// The list entry of an item named `name` (host bytes) with the given
// metadata. Names beginning with "." are hidden.
ListItem list_item(const std::string& name, const struct stat& st);

// Every entry of a folder, sorted by the bytes of `n`. Items are described
// through their links; a link that leads nowhere by itself. Throws
// std::system_error when the folder cannot be opened.
std::vector<ListItem> list_folder(const Disk& disk, const std::string& folder);

// Every entry below a folder, depth first, links not followed. Throws
// zelto::Error "文件太多（超过 5 万个）" past `limits.walk_entries`,
// std::system_error when a folder cannot be opened.
std::vector<WalkItem> walk_folder(const Disk& disk, const std::string& folder, const PcfsLimits& limits);

struct Page {
  std::string payload;  // compact JSON array
  nlohmann::json object;  // {} or {"next": n}
};

// The page of `items` from `offset`: at most `limits.page_entries` of them,
// and only as many as keep the reply (header with `rid`, and payload) within
// one sealed frame, but always at least one when any is left.
template <class Item>
Page make_page(const std::vector<Item>& items, std::uint64_t offset, const std::string& rid,
               const PcfsLimits& limits);

extern template Page make_page(const std::vector<ListItem>&, std::uint64_t, const std::string&, const PcfsLimits&);
extern template Page make_page(const std::vector<WalkItem>&, std::uint64_t, const std::string&, const PcfsLimits&);

}  // namespace zelto::files
