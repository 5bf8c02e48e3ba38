/*
 * Keeps the snippet list in memory behind a mutex and rewrites the whole file atomically after
 * each change. Opening reads the file, purges expired tombstones, trims to the cap and sorts.
 * Local save and remove, and the merge of remote records, update records_ under the lock, then
 * sort and write before returning. Deletions stay as tombstones so they can win over older copies
 * on other PCs; the winner for an id is decided by version, then updated_at, then the deleted
 * flag.
 */
#include "core/snippets/store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <tuple>

#include "core/crypto/bytes.hpp"
#include "core/json/atomic_file.hpp"
#include "core/json/schema_document.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "core/util/text.hpp"

namespace zelto::snippets {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Stops at the maximum instead of wrapping to zero, so a version or stamp never moves backward.
std::uint64_t saturating_inc(std::uint64_t v) { return v == U64_MAX ? v : v + 1; }

// The later of now and one past the old stamp, so a change always moves
// updated_at forward even when the clock went back.
std::uint64_t next_stamp(std::uint64_t now, std::uint64_t old) { return std::max(now, saturating_inc(old)); }

std::uint64_t purge_cutoff(std::uint64_t now) {
  // Tombstones older than the cutoff are purged; until the clock passes the TTL the cutoff is 0,
  // so none are. For example, now = TTL + 5 gives a cutoff of 5.
  return now > SNIPPET_TOMBSTONE_TTL_MS ? now - SNIPPET_TOMBSTONE_TTL_MS : 0;
}

// A tombstone without deleted_at ages from its last update.
std::uint64_t tombstone_age_key(const Snippet& s) { return s.deleted_at.value_or(s.updated_at); }

std::size_t count_live(const std::vector<Snippet>& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const Snippet& s) { return !s.deleted; }));
}

// The record with every date at most `now`.
Snippet dated_until(Snippet s, std::uint64_t now) {
  // Any date later than now becomes now: with now 1000, created_at 1500 becomes 1000 while 800
  // stays 800.
  s.created_at = std::min(s.created_at, now);
  s.updated_at = std::min(s.updated_at, now);
  if (s.deleted_at) s.deleted_at = std::min(*s.deleted_at, now);
  return s;
}

void drop_oldest_tombstone(std::vector<Snippet>& list) {
  auto oldest = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Strict less-than keeps the first of equally old tombstones; nothing is erased when there is
    // no tombstone.
    if (it->deleted && (oldest == list.end() || tombstone_age_key(*it) < tombstone_age_key(*oldest))) oldest = it;
  }
  if (oldest != list.end()) list.erase(oldest);
}

bool is_id_char(char c) {
  // Allows ASCII digits and letters, '-', '_' and '.' only.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.';
}

constexpr std::string_view ELLIPSIS = "…";

constexpr std::string_view FILE_FIELDS[] = {"schema", "items"};
const json::RecordShape FILE_SHAPE{"SnippetFile", FILE_FIELDS, 2};

}  // namespace

std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock reading before the epoch becomes 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool remote_snippet_acceptable(const Snippet& s) {
  // An id must be non-empty, bounded in bytes and made only of id characters before any other test
  // runs.
  if (s.id.empty() || s.id.size() > MAX_REMOTE_ID_BYTES) return false;
  if (!std::all_of(s.id.begin(), s.id.end(), is_id_char)) return false;
  // Characters, as a local save counts them; the byte check bounds the count.
  if (s.text.size() > MAX_REMOTE_TEXT_BYTES || text::count_scalars(s.text) > MAX_CLIP_TEXT_CHARS) return false;
  // Text made only of white space is refused, as a local save refuses it.
  if (text::trim_white_space(s.text).empty()) return false;
  const std::size_t title_chars = text::count_scalars(s.title);
  // The title may be one character over the limit only when that last character is the ellipsis,
  // which is what snippet_title produces from a long line.
  return title_chars <= MAX_TITLE_CHARS ||
         (title_chars == MAX_TITLE_CHARS + 1 && std::string_view(s.title).ends_with(ELLIPSIS));
}

std::string snippet_title(const std::string& typed_title, const std::string& text) {
  std::string typed = text::trim_white_space(typed_title);
  // A typed title wins; it is trimmed and cut to the limit without an ellipsis.
  if (!typed.empty()) return text::truncate_scalars(typed, MAX_TITLE_CHARS);
  // A "\r" before the "\n" is white space and goes with the trim.
  std::size_t start = 0;
  // The <= test lets a final empty line be visited; after the last line, start becomes size + 1
  // and the loop ends. For example, "\n\nabc" visits "", "" and then "abc".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text::trim_white_space(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      // A long first non-blank line keeps the limit's worth of characters plus the ellipsis, one
      // past the limit.
      if (text::count_scalars(line) > MAX_TITLE_CHARS) {
        return text::truncate_scalars(line, MAX_TITLE_CHARS) + std::string(ELLIPSIS);
      }
      return line;
    }
    start = end + 1;
  }
  // Only text with no non-blank line gets the default title.
  return DEFAULT_TITLE;
}

void sort_snippets(std::vector<Snippet>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Snippet& a, const Snippet& b) {
    // Greater-than on the tuple puts pinned first, then the newest updated_at, then the larger id;
    // the stable sort keeps fully equal keys in place.
    return std::tie(a.pinned, a.updated_at, a.id) > std::tie(b.pinned, b.updated_at, b.id);
  });
}

void purge_snippet_tombstones(std::vector<Snippet>& list, std::uint64_t cutoff) {
  // Live records, and tombstones at or after the cutoff, stay.
  std::erase_if(list, [cutoff](const Snippet& s) { return s.deleted && tombstone_age_key(s) < cutoff; });
}

void save_snippets(const fs::path& path, const std::vector<Snippet>& list) {
  json::Ordered items = json::Ordered::array();
  for (const Snippet& s : list) items.push_back(snippet_to_record(s));
  json::Ordered doc = json::Ordered::object();
  // parse_snippet_file asks read_schema_document for schema 1.
  doc["schema"] = 1;
  doc["items"] = std::move(items);
  // Write errors propagate from here to the store's callers.
  json::write_file_atomic(path, json::to_pretty(doc));
}

std::optional<std::vector<Snippet>> parse_snippet_file(std::string_view text) {
  std::vector<Snippet> items;
  auto read_items = [&](json::Reader& r) { r.read_seq([&] { items.push_back(read_snippet(r)); }); };
  // None when read_schema_document refuses the document.
  if (!json::read_schema_document(text, FILE_SHAPE, 1, read_items)) return std::nullopt;
  return items;
}

void cap_loaded_snippets(std::vector<Snippet>& list, std::size_t cap) {
  if (list.size() <= cap) return;
  // Tombstones by age, oldest first; equal ages keep file order.
  std::vector<std::size_t> tombs;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].deleted) tombs.push_back(i);
  std::stable_sort(tombs.begin(), tombs.end(), [&](std::size_t a, std::size_t b) {
    return tombstone_age_key(list[a]) < tombstone_age_key(list[b]);
  });
  std::vector<bool> drop(list.size(), false);
  std::size_t excess = list.size() - cap;
  // Tombstones are dropped first, oldest first, until the excess is gone. Example: cap 3 and five
  // records with one tombstone drops the tombstone and leaves an excess of 1.
  for (std::size_t i = 0; i < tombs.size() && excess > 0; ++i, --excess) drop[tombs[i]] = true;
  std::vector<Snippet> kept;
  kept.reserve(cap);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (drop[i]) continue;
    // When the tombstones did not cover the excess, the walk stops at the cap, so the live records
    // furthest down the list are cut; in the example, the fifth record.
    if (kept.size() == cap) break;
    kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
}

std::shared_ptr<SnippetStore> open_snippet_store(const fs::path& data_dir, NowMs now) {
  // An empty clock means the system clock.
  if (!now) now = system_now_ms;
  const fs::path folder = data_dir / SNIPPET_FOLDER;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A path that exists but is not a directory is turned into not_a_directory, so opening fails
  // here.
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw Error(std::string("无法读取常用片段：") + os_error_text(ec));

  const fs::path path = folder / SNIPPET_FILE;
  std::vector<Snippet> records;
  try {
    if (auto text = read_regular_file(path)) {
      // A file that fails to parse also starts an empty store, the same as a missing one.
      if (auto parsed = parse_snippet_file(*text)) records = std::move(*parsed);
    }
  } catch (const Error&) {
    // An unreadable file starts an empty store; the next change replaces it.
  }
  purge_snippet_tombstones(records, purge_cutoff(now()));
  // The one-argument call uses the default cap from the declaration.
  cap_loaded_snippets(records);
  sort_snippets(records);
  return std::make_shared<SnippetStore>(path, std::move(records), std::move(now));
}

SnippetStore::SnippetStore(fs::path path, std::vector<Snippet> records, NowMs now)
    : path_(std::move(path)), now_(now ? std::move(now) : NowMs(system_now_ms)), records_(std::move(records)) {}

Snippet SnippetStore::save(const std::optional<std::string>& id, const std::string& title, const std::string& text,
                           bool pinned) {
  // These checks run before the lock and before any change, so a refused save leaves the store and
  // the file as they were.
  if (text::trim_white_space(text).empty()) throw Error("片段内容不能为空");
  if (text::count_scalars(text) > MAX_CLIP_TEXT_CHARS) {
    throw Error("片段不能超过 " + std::to_string(MAX_CLIP_TEXT_CHARS) + " 个字符");
  }
  std::string stored_title = snippet_title(title, text);
  const std::uint64_t now = now_();

  std::lock_guard lock(mutex_);
  Snippet result;
  if (!id || id->empty()) {
    // Only live records count toward the limit; tombstones never block a new snippet.
    if (count_live(records_) >= MAX_SNIPPETS) {
      throw Error("最多保存 " + std::to_string(MAX_SNIPPETS) + " 个常用片段");
    }
    // A new snippet starts at version 1, with created_at and updated_at both set to now.
    result = Snippet{crypto::random_hex_id(), std::move(stored_title), text, pinned, now, now, 1, false, std::nullopt};
    records_.push_back(result);
  } else {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const Snippet& s) { return s.id == *id; });
    // Only an id missing from records_ altogether is an error; a tombstone's id is found and the
    // record is revived as live below.
    if (it == records_.end()) throw Error("这个片段已经不存在");
    it->title = std::move(stored_title);
    it->text = text;
    it->pinned = pinned;
    // Example: now 1000 with an old updated_at of 1200, left by a clock that went back, gives
    // 1201.
    it->updated_at = next_stamp(now, it->updated_at);
    it->version = saturating_inc(it->version);
    it->deleted = false;
    it->deleted_at = std::nullopt;
    result = *it;
  }
  // Sorted before writing, so the file keeps display order.
  sort_snippets(records_);
  save_snippets(path_, records_);
  return result;
}

bool SnippetStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Only a live record with this id can be deleted, so a second remove of the same id returns
  // false.
  auto it = std::find_if(records_.begin(), records_.end(), [&](const Snippet& s) { return !s.deleted && s.id == id; });
  if (it == records_.end()) return false;
  const std::uint64_t now = now_();
  it->deleted = true;
  it->deleted_at = now;
  // Both version and updated_at move forward, so the tombstone outranks the live copy held
  // elsewhere under the merge key.
  it->updated_at = next_stamp(now, it->updated_at);
  it->version = saturating_inc(it->version);
  // The purge can drop other expired tombstones, never this fresh one.
  purge_and_save(now);
  return true;
}

std::optional<Snippet> SnippetStore::merge_remote_record(const Snippet& incoming) {
  // A refused record is dropped before the lock is taken.
  if (!remote_snippet_acceptable(incoming)) return std::nullopt;
  const std::uint64_t now = now_();
  // A peer's clock, or a peer, may date a record in the future: a tombstone
  // would then outlive its 60 days and a live record beat every later edit.
  const Snippet record = dated_until(incoming, now);

  std::lock_guard lock(mutex_);
  purge_snippet_tombstones(records_, purge_cutoff(now));
  auto it = std::find_if(records_.begin(), records_.end(), [&](const Snippet& s) { return s.id == record.id; });
  // For an unknown id the base is 0, so the lead limit applies to the incoming version itself.
  const std::uint64_t base = it == records_.end() ? 0 : it->version;
  // The subtraction runs only when the incoming version is larger, so it cannot wrap.
  if (record.version > base && record.version - base > MAX_VERSION_LEAD) return std::nullopt;
  if (it != records_.end()) {
    auto key = [](const Snippet& s) { return std::make_tuple(s.version, s.updated_at, s.deleted); };
    // A record equal on all three keys is refused, so a repeated record returns none; at equal
    // version and time, a tombstone beats a live copy.
    if (!(key(record) > key(*it))) return std::nullopt;
    // Reviving a tombstone counts as a new live record against MAX_REMOTE_LIVE.
    if (it->deleted && !record.deleted && count_live(records_) >= MAX_REMOTE_LIVE) return std::nullopt;
    *it = record;
  } else {
    if (!record.deleted && count_live(records_) >= MAX_REMOTE_LIVE) return std::nullopt;
    // This bound counts tombstones as well as live records.
    if (records_.size() >= MAX_SNIPPETS) {
      // Full: a deletion note of a snippet this PC never had is not worth a
      // place; a live record takes the place of the oldest note (there is
      // one, since fewer than MAX_REMOTE_LIVE records are live).
      if (record.deleted) return std::nullopt;
      drop_oldest_tombstone(records_);
    }
    records_.push_back(record);
  }
  purge_and_save(now);
  // The clamped record is returned, and that is what callers forward.
  return record;
}

void SnippetStore::purge_and_save(std::uint64_t now) {
  // Used by remove and merge; save sorts and writes without this purge.
  purge_snippet_tombstones(records_, purge_cutoff(now));
  sort_snippets(records_);
  save_snippets(path_, records_);
}

std::optional<Snippet> SnippetStore::find_live(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const Snippet& s : records_)
    if (!s.deleted && s.id == id) return s;
  return std::nullopt;
}

std::vector<Snippet> SnippetStore::live() const {
  std::vector<Snippet> out;
  {
    std::lock_guard lock(mutex_);
    for (const Snippet& s : records_)
      if (!s.deleted) out.push_back(s);
  }
  // The copy is sorted after the lock is released.
  sort_snippets(out);
  return out;
}

std::vector<Snippet> SnippetStore::list() const {
  std::vector<Snippet> out;
  {
    std::lock_guard lock(mutex_);
    out = records_;
  }
  std::stable_sort(out.begin(), out.end(), [](const Snippet& a, const Snippet& b) {
    // Ascending updated_at puts the oldest record first, the order in which the peer push sends
    // them.
    return std::tie(a.updated_at, a.id) < std::tie(b.updated_at, b.id);
  });
  return out;
}

}  // namespace zelto::snippets
