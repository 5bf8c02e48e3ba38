#pragma once
// The snippet store: every snippet record of the run (live ones and
// tombstones) behind one mutex, persisted to snippets/snippets.json in the
// data directory. Records are versioned so that edits and deletions made on
// any of the user's PCs converge: a received record replaces the stored one
// only when its (version, updated_at, deleted) is strictly greater.
//
// Every operation takes the mutex; changes hold it through the file write, so
// the file always follows the order of the changes. Callers broadcast and emit
// events only after an operation has returned. Errors are zelto::Error with
// the text the pages show.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/snippets/snippet.hpp"

namespace zelto::snippets {

inline constexpr std::size_t MAX_SNIPPETS = 200;
inline constexpr std::size_t MAX_CLIP_TEXT_CHARS = 20000;
inline constexpr std::size_t MAX_TITLE_CHARS = 80;
inline constexpr std::uint64_t SNIPPET_TOMBSTONE_TTL_MS = 5'184'000'000;  // 60 days
// A received text within the character limit has at most four bytes per character.
inline constexpr std::size_t MAX_REMOTE_TEXT_BYTES = 4 * MAX_CLIP_TEXT_CHARS;
// Received records never fill the last slots of the live limit: a peer alone
// cannot stop this PC's own saves.
inline constexpr std::size_t SLOTS_KEPT_FOR_LOCAL_SAVES = 10;
inline constexpr std::size_t MAX_REMOTE_LIVE = MAX_SNIPPETS - SLOTS_KEPT_FOR_LOCAL_SAVES;
// Longest id a received record may carry (this PC makes 16 characters).
inline constexpr std::size_t MAX_REMOTE_ID_BYTES = 64;
// How far a received version may lead the stored one (0 for an unknown id).
// Each step is one edit on some PC, so a million is beyond any real use,
// while a peer can no longer jump to the top of the range (2^53 and above,
// where page scripts lose exactness and saturation makes later edits tie).
inline constexpr std::uint64_t MAX_VERSION_LEAD = 1'000'000;

inline constexpr const char* SNIPPET_FOLDER = "snippets";
inline constexpr const char* SNIPPET_FILE = "snippets.json";
inline constexpr const char* DEFAULT_TITLE = "常用片段";

// Unix milliseconds now (0 before 1970); injected so tests control record times.
using NowMs = std::function<std::uint64_t()>;
// The system clock.
std::uint64_t system_now_ms();

class SnippetStore {
 public:
  SnippetStore(std::filesystem::path path, std::vector<Snippet> records, NowMs now = system_now_ms);
  SnippetStore(const SnippetStore&) = delete;
  SnippetStore& operator=(const SnippetStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates the record when `id` is absent or empty, else updates (or revives)
  // the record with that id. Throws the validation texts ("片段内容不能为空",
  // "片段不能超过 20000 个字符", "最多保存 200 个常用片段", "这个片段已经不存在")
  // with nothing changed, or the write error with the change kept in memory.
  Snippet save(const std::optional<std::string>& id, const std::string& title, const std::string& text, bool pinned);
  // True when a live record became a tombstone; false when there was none.
  // Throws the write error (the tombstone stays in memory).
  bool remove(const std::string& id);
  // True when the received record changed the store (and was saved); false
  // when it was refused or not newer. Throws the write error.
  bool merge_remote(const Snippet& incoming) { return merge_remote_record(incoming).has_value(); }
  // The same, giving the record as stored (dates from the future brought
  // back to now) when the store changed. A received record obeys what a
  // local save obeys (see remote_snippet_acceptable) and never takes the
  // place of a live record here: while MAX_REMOTE_LIVE records are live, a
  // new or revived one is refused; beyond MAX_SNIPPETS records in all, an
  // unknown tombstone is refused and a new live record takes the place of
  // the oldest tombstone.
  std::optional<Snippet> merge_remote_record(const Snippet& incoming);
  // A copy of the live record with this id.
  std::optional<Snippet> find_live(const std::string& id) const;
  // Copies of the live records in display order.
  std::vector<Snippet> live() const;
  // Copies of every record, tombstones included, oldest change first
  // (updated_at, then id, ascending).
  std::vector<Snippet> list() const;

 private:
  void purge_and_save(std::uint64_t now);

  const std::filesystem::path path_;
  const NowMs now_;
  mutable std::mutex mutex_;
  std::vector<Snippet> records_;
};

// Opens the store of `data_dir`: creates the folder "snippets" (failure:
// "无法读取常用片段：<system error>"), loads snippets.json (anything unreadable
// or of another schema gives an empty store), purges old tombstones, keeps at
// most 200 records and sorts them.
std::shared_ptr<SnippetStore> open_snippet_store(const std::filesystem::path& data_dir, NowMs now = system_now_ms);

// The operations under the names the rest of the program uses.
inline Snippet save_snippet(SnippetStore& s, const std::optional<std::string>& id, const std::string& title,
                            const std::string& text, bool pinned) {
  return s.save(id, title, text, pinned);
}
inline bool delete_snippet(SnippetStore& s, const std::string& id) { return s.remove(id); }
inline bool merge_remote_snippet(SnippetStore& s, const Snippet& snippet) { return s.merge_remote(snippet); }
inline std::optional<Snippet> find_snippet(const SnippetStore& s, const std::string& id) { return s.find_live(id); }
inline std::vector<Snippet> live_snippets(const SnippetStore& s) { return s.live(); }
inline std::vector<Snippet> list_snippets(const SnippetStore& s) { return s.list(); }

// Display order, stable: pinned first, then updated_at descending, then id
// descending (byte-wise).
void sort_snippets(std::vector<Snippet>& list);
// Removes the tombstones whose deleted_at (updated_at when it is null) lies
// strictly before `cutoff`; the rest keep their order.
void purge_snippet_tombstones(std::vector<Snippet>& list, std::uint64_t cutoff);
// Writes {"schema":1,"items":[...]} atomically; throws the write error.
void save_snippets(const std::filesystem::path& path, const std::vector<Snippet>& list);

// Reads a snippets.json document; none when it is malformed or its schema is not 1.
std::optional<std::vector<Snippet>> parse_snippet_file(std::string_view text);
// The records kept at load when more than `cap` remain: tombstones go first,
// oldest first, then live records beyond the cap in file order.
void cap_loaded_snippets(std::vector<Snippet>& list, std::size_t cap = MAX_SNIPPETS);

// Whether a record from another device may enter the store at all: an id of
// 1 to 64 letters, digits, '-', '_' or '.', a text that is not blank and has
// at most 20,000 characters, and a title a save could have stored (at most 80
// characters, or 80 and the "…" of a title taken from the text).
bool remote_snippet_acceptable(const Snippet& s);

// The title a save stores (see the store's save rules): the typed title cut
// to 80 characters, or one derived from the first non-blank line of the text.
std::string snippet_title(const std::string& typed_title, const std::string& text);

}  // namespace zelto::snippets
