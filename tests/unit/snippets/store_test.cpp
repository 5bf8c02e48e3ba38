// The snippet store: validation and titles of a save, deletion, the merge of
// received records, purging, loading, ordering and the file it writes.
#include "core/snippets/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::snippets;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;

namespace {

// T0 is the tests' fixed clock reading in milliseconds; DAY is 24 × 60 × 60 × 1000 ms.
constexpr std::uint64_t T0 = 1'700'000'000'000;
constexpr std::uint64_t DAY = 86'400'000;

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Builds a record with title "t", text "x" and created_at 1. deleted_at is kept only for a
// tombstone, so a live record built here has none.
Snippet rec(std::string id, std::uint64_t updated, bool pinned = false, bool deleted = false,
            std::optional<std::uint64_t> deleted_at = std::nullopt, std::uint64_t version = 1) {
  return Snippet{std::move(id), "t", "x", pinned, 1, updated, version, deleted, deleted ? deleted_at : std::nullopt};
}

std::vector<std::string> ids(const std::vector<Snippet>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// Writes the on-disk form: a schema number and the records as snippet_to_record gives them,
// pretty-printed.
std::string file_with(const std::vector<Snippet>& list, int schema = 1) {
  json::Ordered items = json::Ordered::array();
  for (const auto& s : list) items.push_back(snippet_to_record(s));
  return json::to_pretty(json::Ordered{{"schema", schema}, {"items", items}});
}

class StoreTest : public ::testing::Test {
 protected:
  // The store's clock reads now, so a test moves time by assigning to it.
  std::shared_ptr<SnippetStore> open() {
    return open_snippet_store(dir.path(), [this] { return now.load(); });
  }
  std::filesystem::path file() const { return dir.path() / "snippets" / "snippets.json"; }
  void write_records(const std::vector<Snippet>& list, int schema = 1) {
    std::filesystem::create_directories(dir.path() / "snippets");
    write_file(file(), file_with(list, schema));
  }
  // The file is written before the store opens, so the store starts from exactly these records.
  std::shared_ptr<SnippetStore> store_with(const std::vector<Snippet>& list) {
    write_records(list);
    return open();
  }

  TempDir dir;
  // Starts at T0 and is read through the clock lambda given to the store.
  std::atomic<std::uint64_t> now{T0};
};

}  // namespace

TEST_F(StoreTest, SaveValidatesTheText) {
  auto store = open();
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {" \n\t \r\n\u3000", "片段内容不能为空"},
      {"", "片段内容不能为空"},
      {repeat("中", 20000), ""},
      {repeat("中", 20001), "片段不能超过 20000 个字符"},
      {repeat("a", 19999) + " ", ""},  // the untrimmed text is counted
      {repeat("a", 20000) + " ", "片段不能超过 20000 个字符"},
  };
  // Blank means only white space, including U+3000 and \r\n. The limit counts characters, not
  // bytes, so 20,000 three-byte characters pass. The untrimmed text is counted: 19,999 'a's plus a
  // space pass, and 20,000 plus a space fail.
  for (const auto& c : cases) {
    std::string err = test::error_text_of([&] { save_snippet(*store, std::nullopt, "", c.text, false); });
    EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error) << c.text.substr(0, 20);
  }
  // Only the two accepted saves are stored; a refused save leaves nothing behind.
  EXPECT_EQ(live_snippets(*store).size(), 2u);
}

TEST_F(StoreTest, TitlesTypedAndDerived) {
  auto store = open();
  const std::string line81 = repeat("题", 81);
  struct Case {
    std::string title, text, expected;
  } cases[] = {
      {"", "\r\n   \r\n  hello  \r\nworld", "hello"},
      {"  ", "first\nsecond", "first"},
      {"", line81 + "\nrest", repeat("题", 80) + "…"},
      {"", repeat("题", 80), repeat("题", 80)},
      {line81, "body", repeat("题", 80)},  // typed: cut without the ellipsis
      {"  Work mail \n", "a@b.c", "Work mail"},
  };
  // A typed title is trimmed and cut to 80 characters without an ellipsis. A blank title is taken
  // from the first non-blank line of the text, trimmed. A line over 80 characters gets 80
  // characters plus "…", and exactly 80 stays whole.
  for (const auto& c : cases) {
    Snippet s = save_snippet(*store, std::nullopt, c.title, c.text, false);
    EXPECT_EQ(s.title, c.expected) << c.text.substr(0, 20);
    EXPECT_EQ(s.text, c.text);  // kept exactly as entered
  }
}

TEST_F(StoreTest, NewSnippetRecord) {
  auto store = open();
  // Both an absent id and an empty one create a new record with a 16-character lowercase hex id.
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Snippet s = save_snippet(*store, id, "T", " body ", true);
    EXPECT_EQ(s.id.size(), 16u);
    EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A new record gets created_at and updated_at from the clock, version 1 and no deletion, with
    // the text stored untouched.
    EXPECT_EQ(s, (Snippet{s.id, "T", " body ", true, T0, T0, 1, false, std::nullopt}));
  }
  EXPECT_EQ(live_snippets(*store).size(), 2u);
}

TEST_F(StoreTest, UpdateRevivesAndMovesStampsForward) {
  // A tombstone stored at version 7 with updated_at T0 + 100 is not found as live.
  auto store = store_with({Snippet{"a", "old", "x", false, 5, T0 + 100, 7, true, T0 + 100}});
  EXPECT_EQ(find_snippet(*store, "a"), std::nullopt);
  // The clock stands behind the stored stamp: updated_at still moves forward.
  Snippet s = save_snippet(*store, "a", "new", "y", true);
  // With the clock at T0, behind the stored T0 + 100, updated_at becomes T0 + 101. The version
  // goes from 7 to 8, the record revives with deleted_at cleared, and created_at 5 is kept.
  EXPECT_EQ(s, (Snippet{"a", "new", "y", true, 5, T0 + 101, 8, false, std::nullopt}));
  EXPECT_EQ(find_snippet(*store, "a"), s);
  // Updating an id the store does not hold throws instead of creating it.
  EXPECT_EQ(test::error_text_of([&] { save_snippet(*store, "zz", "", "y", false); }), "这个片段已经不存在");

  // At UINT64_MAX, both version and updated_at stay at the top instead of overflowing.
  auto top = store_with({Snippet{"m", "t", "x", false, 1, UINT64_MAX, UINT64_MAX, false, std::nullopt}});
  Snippet sat = save_snippet(*top, "m", "t", "x", false);
  EXPECT_EQ(sat.version, UINT64_MAX);
  EXPECT_EQ(sat.updated_at, UINT64_MAX);
}

TEST_F(StoreTest, TwoHundredLiveSnippets) {
  std::vector<Snippet> list;
  // The file holds 202 records; loading keeps 200 by dropping the two tombstones.
  for (int i = 0; i < 200; ++i) list.push_back(rec("live" + std::to_string(i), T0 - 1000 + i));
  list.push_back(rec("tomb", T0 - 5, false, true, T0 - 5));
  list.push_back(rec("tomb2", T0 - 6, false, true, T0 - 6));
  write_records(list);
  auto store = open();
  EXPECT_EQ(store->list().size(), 200u);  // a loaded file keeps 200 records, tombstones go first
  EXPECT_EQ(live_snippets(*store).size(), 200u);

  // With 200 live records a new save is refused, while an update of an existing one goes through.
  EXPECT_EQ(test::error_text_of([&] { save_snippet(*store, std::nullopt, "", "new", false); }), "最多保存 200 个常用片段");
  EXPECT_EQ(save_snippet(*store, "live3", "", "changed", false).text, "changed");
  EXPECT_TRUE(delete_snippet(*store, "live3"));
  // A revival is an update: no limit check (199 live plus the revived one).
  EXPECT_EQ(save_snippet(*store, "live3", "", "back", false).version, 4u);
  EXPECT_EQ(live_snippets(*store).size(), 200u);
}

TEST_F(StoreTest, DeleteMakesATombstoneOnce) {
  auto store = open();
  Snippet s = save_snippet(*store, std::nullopt, "T", "body", true);
  // Ten milliseconds on, so the deletion's stamps differ from the creation's.
  now += 10;
  EXPECT_TRUE(delete_snippet(*store, s.id));
  auto all = list_snippets(*store);
  ASSERT_EQ(all.size(), 1u);
  // The tombstone keeps title, text and pinned, raises version to 2, and sets updated_at and
  // deleted_at to the time of the delete.
  EXPECT_EQ(all[0], (Snippet{s.id, "T", "body", true, T0, T0 + 10, 2, true, T0 + 10}));
  EXPECT_EQ(find_snippet(*store, s.id), std::nullopt);
  EXPECT_TRUE(live_snippets(*store).empty());

  // The second delete finds no live record and writes nothing.
  write_file(file(), "marker");
  EXPECT_FALSE(delete_snippet(*store, s.id));
  EXPECT_FALSE(delete_snippet(*store, "unknown"));
  // Any write would have replaced the marker, so its survival shows the file was not touched.
  EXPECT_EQ(read_file(file()), "marker");
}

TEST_F(StoreTest, MergeRules) {
  now = T0 + DAY;  // every date below lies in the past
  // Both stored forms sit at version 3 with updated_at T0; the cases vary the incoming version and
  // time around them.
  const Snippet stored_live{"a", "t", "x", false, 1, T0, 3, false, std::nullopt};
  const Snippet stored_tomb{"a", "t", "x", false, 1, T0, 3, true, T0};
  struct Case {
    const char* name;
    Snippet stored;
    Snippet incoming;
    bool changed;
  } cases[] = {
      {"same version, older time", stored_live, {"a", "n", "y", true, 9, T0 - 1, 3, false, std::nullopt}, false},
      {"same version, later time", stored_live, {"a", "n", "y", true, 9, T0 + 1, 3, false, std::nullopt}, true},
      {"higher version, older time", stored_live, {"a", "n", "y", true, 9, T0 - 50, 4, false, std::nullopt}, true},
      {"lower version, later time", stored_live, {"a", "n", "y", true, 9, T0 + 50, 2, false, std::nullopt}, false},
      {"tombstone beats live at a tie", stored_live, {"a", "t", "x", false, 1, T0, 3, true, T0}, true},
      {"live does not beat a tombstone", stored_tomb, {"a", "t", "x", false, 1, T0, 3, false, std::nullopt}, false},
      {"identical", stored_live, stored_live, false},
  };
  // The cases show this precedence: a higher version wins whatever the time, and at equal versions
  // the later updated_at wins. At a full tie a tombstone beats a live record, and an identical
  // record changes nothing.
  for (const auto& c : cases) {
    auto store = store_with({c.stored});
    // Overwriting the file with a marker shows afterwards whether the merge wrote it.
    write_file(file(), "marker");
    EXPECT_EQ(merge_remote_snippet(*store, c.incoming), c.changed) << c.name;
    auto all = list_snippets(*store);
    ASSERT_EQ(all.size(), 1u) << c.name;
    // A winner replaces the stored record whole; a loser changes nothing.
    EXPECT_EQ(all[0], c.changed ? c.incoming : c.stored) << c.name;
    EXPECT_EQ(read_file(file()) == "marker", !c.changed) << c.name;
  }
}

TEST_F(StoreTest, ReceivedRecordsAreCheckedAsASaveChecksThem) {
  auto store = open();
  const std::string title80 = repeat("题", 80);
  struct Case {
    const char* name;
    std::string id, title, text;
    bool accepted;
  } cases[] = {
      {"plain", "remote-1.x_Y", "t", "x", true},
      {"id of this PC's form", "0123456789abcdef", "t", "x", true},
      {"empty id", "", "t", "x", false},
      {"id of 64 characters", repeat("a", 64), "t", "x", true},
      {"id of 65 characters", repeat("b", 65), "t", "x", false},
      {"id with a space", "a b", "t", "x", false},
      {"id with a line break", "a\nb", "t", "x", false},
      {"id with a slash", "../a", "t", "x", false},
      {"id beyond ASCII", "片段", "t", "x", false},
      {"empty text", "e1", "t", "", false},
      {"blank text", "e2", "t", " \r\n\t\u3000", false},
      {"7,000 characters in 21,000 bytes", "cn7000", "t", repeat("中", 7000), true},  // characters count, not bytes
      {"20,000 characters", "cn20000", "t", repeat("中", 20000), true},
      {"20,001 characters", "cn20001", "t", repeat("中", 20001), false},
      {"20,000 characters in 80,000 bytes", "emoji20000", "t", repeat("😀", 20000), true},
      {"20,001 four-byte characters", "emoji20001", "t", repeat("😀", 20001), false},
      {"title of 80 characters", "t80", title80, "x", true},
      {"title taken from the text", "t80e", title80 + "…", "x", true},
      {"title of 81 characters", "t81", title80 + "题", "x", false},
      {"title of 82 ending in the ellipsis", "t82", title80 + "题…", "x", false},
      {"empty title", "t0", "", "x", true},
  };
  // Ids such as "remote-1.x_Y" or 16 hex digits pass at 1 to 64 characters, while a space, line
  // break, slash or non-ASCII character is refused. Text must be non-blank and at most 20,000
  // characters however many bytes. A title may have 80 characters, or 81 when the last is "…", as
  // a derived title has.
  for (const auto& c : cases) {
    Snippet s{c.id, c.title, c.text, false, 1, T0, 1, false, std::nullopt};
    // remote_snippet_acceptable and the merge agree in every case, and a refused record is never
    // stored.
    EXPECT_EQ(remote_snippet_acceptable(s), c.accepted) << c.name;
    EXPECT_EQ(merge_remote_snippet(*store, s), c.accepted) << c.name;
    EXPECT_EQ(find_snippet(*store, c.id).has_value(), c.accepted) << c.name;
    // A tombstone is checked the same way.
    if (!s.id.empty()) s.id += "-gone";
    s.deleted = true;
    s.deleted_at = T0;
    // An empty id gets no suffix and stays refused as a tombstone too; from 60 characters on, the
    // five-character suffix alone would pass 64.
    if (c.id.size() >= 60) continue;  // the suffix would make the id too long
    EXPECT_EQ(merge_remote_snippet(*store, s), c.accepted) << c.name << " (tombstone)";
  }
}

TEST_F(StoreTest, ReceivedRecordsNeverPushOutLiveOnes) {
  // 189 live records and 11 tombstones: the store is full.
  std::vector<Snippet> list;
  for (int i = 0; i < 189; ++i) list.push_back(rec("live" + std::to_string(i), T0 - 1000 + i));
  // tomb0 to tomb10 are deleted at T0 − 500 + i, so tomb0 is the oldest note.
  for (int i = 0; i < 11; ++i) list.push_back(rec("tomb" + std::to_string(i), T0 - 500, false, true, T0 - 500 + i));
  auto store = store_with(list);
  auto count = [&] {
    auto all = list_snippets(*store);
    return std::make_pair(live_snippets(*store).size(), all.size());
  };
  // The store is full: 189 live records plus 11 tombstones make 200.
  ASSERT_EQ(count(), std::make_pair(std::size_t(189), std::size_t(200)));

  const Snippet fresh{"fresh", "t", "x", true, T0, T0, 1, false, std::nullopt};
  const Snippet note{"note", "t", "x", false, T0, T0, 1, true, T0};
  struct Step {
    const char* name;
    Snippet incoming;
    bool changed;
    std::size_t live, all;
  } steps[] = {
      {"a deletion note of an unknown snippet: no room", note, false, 189, 200},
      {"a new live record takes the oldest note's place", fresh, true, 190, 200},
      {"the live limit for received records is reached", {"more", "t", "x", true, T0, T0, 1, false, std::nullopt},
       false, 190, 200},
      {"no revival beyond the limit", {"tomb5", "t", "x", false, 1, T0, 2, false, std::nullopt}, false, 190, 200},
      {"an update of a live record still lands", {"live7", "n", "y", true, 1, T0, 2, false, std::nullopt}, true, 190,
       200},
      {"a deletion from another PC still lands", {"live8", "t", "x", false, 1, T0, 2, true, T0}, true, 189, 200},
      {"now a revival fits", {"tomb5", "t", "x", false, 1, T0, 2, false, std::nullopt}, true, 190, 200},
  };
  // An unknown tombstone finds no slot, and "fresh" replaces tomb0, taking live to 190 with 200
  // kept. At 190, a further new live record and the revival of tomb5 are refused. Updates and
  // deletions of held records still apply. Once live8 is deleted, live drops to 189 and tomb5's
  // revival, at version 2 over 1, fits.
  for (const Step& s : steps) {
    EXPECT_EQ(merge_remote_snippet(*store, s.incoming), s.changed) << s.name;
    EXPECT_EQ(count(), std::make_pair(s.live, s.all)) << s.name;
  }
  EXPECT_FALSE(find_snippet(*store, "tomb0").has_value());
  auto all = list_snippets(*store);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Snippet& s) { return s.id == "tomb0"; }), 0);  // the oldest note
  for (int i = 0; i < 189; ++i) {
    if (i == 8) continue;  // deleted from the other PC above
    EXPECT_TRUE(find_snippet(*store, "live" + std::to_string(i)).has_value()) << i;
  }
  // This PC's own saves keep their slots.
  for (int i = 0; i < 10; ++i) save_snippet(*store, std::nullopt, "", "mine " + std::to_string(i), false);
  // Received records stopped at 190 live, but ten local saves still succeed and reach 200; only
  // the eleventh is refused.
  EXPECT_EQ(test::error_text_of([&] { save_snippet(*store, std::nullopt, "", "one too many", false); }),
            "最多保存 200 个常用片段");
}

TEST_F(StoreTest, ReceivedDatesFromTheFutureAreBroughtToNow) {
  auto store = open();
  const std::uint64_t far = T0 + 3650 * DAY;
  const Snippet future_note{"gone", "t", "x", false, far, far, 1, true, far};
  // merge_remote_record returns the record as stored, so the clamping is visible directly: every
  // date past the clock becomes T0.
  std::optional<Snippet> stored = store->merge_remote_record(future_note);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (Snippet{"gone", "t", "x", false, T0, T0, 1, true, T0}));
  EXPECT_EQ(list_snippets(*store), std::vector<Snippet>{*stored});

  // A live record from the future does not outrank the next edit of the same version elsewhere.
  ASSERT_TRUE(merge_remote_snippet(*store, Snippet{"live", "t", "x", false, far, far, 3, false, std::nullopt}));
  // The clock moves to T0 + 1000 so that the edit's T0 + 500 is not itself in the future.
  now += 1000;
  // The stored copy's updated_at was brought to T0, so this edit at the same version 3 and T0 +
  // 500 is later and wins; against the far date it would have lost.
  EXPECT_TRUE(merge_remote_snippet(*store, Snippet{"live", "t", "edited", false, T0, T0 + 500, 3, false, std::nullopt}));
  EXPECT_EQ(find_snippet(*store, "live")->text, "edited");

  // The note is purged 60 days after now, not after its own date.
  now = T0 + 60 * DAY + 1;
  // This merge purges at the new clock: "gone", deleted at its clamped T0, is now 60 days and 1 ms
  // old and is dropped.
  ASSERT_TRUE(merge_remote_snippet(*store, Snippet{"other", "t", "x", false, 1, now, 1, false, std::nullopt}));
  auto ids_now = ids(list_snippets(*store));
  EXPECT_EQ(std::count(ids_now.begin(), ids_now.end(), "gone"), 0);
  EXPECT_EQ(ids(list_snippets(*open())), ids_now);  // and so on disk
}

TEST_F(StoreTest, AVersionFarAheadIsRefused) {
  const std::uint64_t v53 = std::uint64_t(1) << 53;
  struct Case {
    const char* name;
    std::optional<Snippet> stored;
    std::uint64_t version;
    bool changed;
  } cases[] = {
      {"unknown id at 2^53", std::nullopt, v53, false},
      {"unknown id at the top", std::nullopt, UINT64_MAX, false},
      {"unknown id a million ahead", std::nullopt, MAX_VERSION_LEAD, true},
      {"unknown id one more", std::nullopt, MAX_VERSION_LEAD + 1, false},
      {"known id at 2^53", rec("a", T0 - 10, false, false, std::nullopt, 7), v53, false},
      {"known id a million ahead", rec("a", T0 - 10, false, false, std::nullopt, 7), 7 + MAX_VERSION_LEAD, true},
      {"known id one more", rec("a", T0 - 10, false, false, std::nullopt, 7), 8 + MAX_VERSION_LEAD, false},
      {"a stored 2^53 may still be overtaken by one", rec("a", T0 - 10, false, false, std::nullopt, v53), v53 + 1,
       true},
  };
  // An unknown id behaves as if counting from version 0: MAX_VERSION_LEAD passes and one more is
  // refused. A known id at 7 may go to 7 + MAX_VERSION_LEAD but not 8 + MAX_VERSION_LEAD, and a
  // stored 2^53 can still be passed by one.
  for (const auto& c : cases) {
    auto store = store_with(c.stored ? std::vector<Snippet>{*c.stored} : std::vector<Snippet>{});
    EXPECT_EQ(merge_remote_snippet(*store, Snippet{"a", "t", "theirs", true, 1, T0, c.version, false, std::nullopt}),
              c.changed)
        << c.name;
    std::optional<Snippet> now_a = find_snippet(*store, "a");
    // The stored text shows whether the incoming record won.
    EXPECT_EQ(now_a && now_a->text == "theirs", c.changed) << c.name;
  }
  // A refused jump leaves the user's later edit the winner.
  auto store = store_with({rec("mine", T0 - 10, false, false, std::nullopt, 2)});
  EXPECT_FALSE(merge_remote_snippet(*store, Snippet{"mine", "t", "taken", true, 1, T0, v53, false, std::nullopt}));
  // The refused record left version 2 in place, so the local edit makes it 3.
  EXPECT_EQ(save_snippet(*store, "mine", "", "edited here", false).version, 3u);
}

TEST_F(StoreTest, PurgingOldTombstones) {
  std::vector<Snippet> list{
      rec("old", T0 - 61 * DAY, false, true, T0 - 61 * DAY),
      rec("old-null", T0 - 61 * DAY, false, true, std::nullopt),  // by updated_at
      rec("old-but-recent-delete", T0 - 100 * DAY, false, true, T0 - DAY),
      rec("at-cutoff", T0 - 60 * DAY, false, true, T0 - 60 * DAY),  // not strictly older
      rec("young", T0 - DAY, false, true, T0 - DAY),
      rec("old-live", T0 - 400 * DAY),
  };
  // The cutoff is T0 minus the TTL. A tombstone goes only when its deleted_at, or its updated_at
  // when deleted_at is missing, is strictly older than the cutoff. So a recent deletion keeps an
  // old record, and one dated T0 − 60 days stays. Live records are kept here however old.
  purge_snippet_tombstones(list, T0 - SNIPPET_TOMBSTONE_TTL_MS);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"old-but-recent-delete", "at-cutoff", "young", "old-live"}));

  // Loading purges; so do a delete and a merge, at their own time.
  auto store = store_with({rec("stale", T0 - 61 * DAY, false, true, T0 - 61 * DAY), rec("keep", T0),
                           rec("later", T0 - 59 * DAY, false, true, T0 - 59 * DAY)});
  // Loading dropped "stale", deleted 61 days before the clock, while "later", at 59 days, stays
  // and lists before "keep" by its older update.
  EXPECT_EQ(ids(list_snippets(*store)), (std::vector<std::string>{"later", "keep"}));
  now += 2 * DAY;
  EXPECT_TRUE(delete_snippet(*store, "keep"));
  // Two days on, "later" was deleted 61 days before now, so the delete's own purge removes it,
  // leaving only the new tombstone "keep".
  EXPECT_EQ(ids(list_snippets(*store)), (std::vector<std::string>{"keep"}));
}

TEST_F(StoreTest, LoadingIgnoresForeignOrBrokenFiles) {
  const std::vector<Snippet> one{rec("a", T0)};
  struct Case {
    const char* name;
    std::string content;
    std::size_t expected;
  } cases[] = {
      {"schema 1", file_with(one), 1},
      {"schema 2", file_with(one, 2), 0},
      {"no schema", R"({"items":[{"id":"a","title":"t","text":"x","pinned":false,"created_at":1,"updated_at":2}]})", 0},
      {"no items", R"({"schema":1})", 0},
      {"leading white space", "\n  " + file_with(one), 1},
      {"trailing characters", file_with(one) + " x", 0},
      {"wire form", R"({"schema":1,"items":[{"created_at":1,"deleted":false,"id":"a","pinned":false,)"
                    R"("text":"x","title":"t","updated_at":2,"version":1}]})",
       1},
      {"missing required field", R"({"schema":1,"items":[{"id":"a","title":"t","text":"x","created_at":1,"updated_at":2}]})",
       0},
      {"not json", "\xff\xfe", 0},
  };
  // A file that fails any check yields an empty store rather than an error: a schema other than 1,
  // no items, trailing text, a missing required field, or bytes that are not JSON. Leading white
  // space and the alphabetical wire form are still read.
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir.path() / "snippets");
    write_file(file(), c.content);
    EXPECT_EQ(list_snippets(*open()).size(), c.expected) << c.name;
  }
  // No file at all, or a folder in its place, also opens as an empty store.
  std::filesystem::remove(file());
  EXPECT_TRUE(list_snippets(*open()).empty());
  std::filesystem::create_directory(file());  // a folder in the file's place
  EXPECT_TRUE(list_snippets(*open()).empty());
}

TEST_F(StoreTest, LoadingCapsTheRecordCount) {
  std::vector<Snippet> live250;
  // In file order, r1000 to r1249 carry updated_at T0 + 250 down to T0 + 1. The 200 kept span T0 +
  // 250 to T0 + 51, and the listing, oldest update first, puts r1199 at the front.
  for (int i = 0; i < 250; ++i) live250.push_back(rec("r" + std::to_string(1000 + i), T0 + 250 - i));
  auto store = store_with(live250);
  auto kept = list_snippets(*store);
  ASSERT_EQ(kept.size(), 200u);
  // The first 200 in file order survive.
  EXPECT_EQ(kept.front().id, "r1199");
  EXPECT_EQ(kept.back().id, "r1000");

  // Tombstones leave first, oldest first, before any live record.
  std::vector<Snippet> mixed;
  for (int i = 0; i < 199; ++i) mixed.push_back(rec("live" + std::to_string(i), T0));
  mixed.insert(mixed.begin(), rec("tomb-new", T0, false, true, T0 - 1));
  mixed.push_back(rec("tomb-old", T0, false, true, T0 - 3));
  mixed.push_back(rec("tomb-mid", T0, false, true, T0 - 2));
  // 202 records, two over the cap: tomb-old (T0 − 3) and tomb-mid (T0 − 2) go by oldest
  // deleted_at, and tomb-new stays at the front in its place.
  cap_loaded_snippets(mixed);
  ASSERT_EQ(mixed.size(), 200u);
  EXPECT_EQ(mixed.front().id, "tomb-new");
  EXPECT_EQ(std::count_if(mixed.begin(), mixed.end(), [](const Snippet& s) { return s.deleted; }), 1);
}

TEST_F(StoreTest, DisplayAndSnapshotOrders) {
  auto store = store_with({rec("b", T0 + 10), rec("a", T0 + 10), rec("c", T0 + 5, true), rec("d", T0 + 20),
                           rec("e", T0 + 30, false, true, T0 + 30), rec("B", T0 + 10)});
  // The live view lists the pinned record first, then the newest update first. b, a and B share T0
  // + 10 and come out in that order, and the tombstone e is absent.
  EXPECT_EQ(ids(live_snippets(*store)), (std::vector<std::string>{"c", "d", "b", "a", "B"}));
  // The full list runs from oldest update to newest and includes the tombstone; the T0 + 10 ties
  // come out as B, a, b.
  EXPECT_EQ(ids(list_snippets(*store)), (std::vector<std::string>{"c", "B", "a", "b", "d", "e"}));

  std::vector<Snippet> v{rec("x", 1, false), rec("y", 1, true), rec("x", 1, false)};
  v[2].title = "second";
  sort_snippets(v);  // stable: equal keys keep their order
  EXPECT_EQ(v[0].id, "y");
  EXPECT_EQ(v[1].title, "t");
  EXPECT_EQ(v[2].title, "second");
}

TEST_F(StoreTest, FileLayout) {
  auto store = open();
  Snippet s = save_snippet(*store, std::nullopt, "T", "a\"b", true);
  // The file is indented by two spaces with fields in the record's field order. It writes
  // deleted_at as null where the wire form leaves it out, escapes the quote in the text and ends
  // without a newline.
  const std::string expected = "{\n  \"schema\": 1,\n  \"items\": [\n    {\n      \"id\": \"" + s.id +
                               "\",\n      \"title\": \"T\",\n      \"text\": \"a\\\"b\",\n      \"pinned\": true,\n"
                               "      \"created_at\": 1700000000000,\n      \"updated_at\": 1700000000000,\n"
                               "      \"version\": 1,\n      \"deleted\": false,\n      \"deleted_at\": null\n    }\n  ]\n}";
  EXPECT_EQ(read_file(file()), expected);
  // The user's snippets are readable by the user alone.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The reopened store reads what was written.
  EXPECT_EQ(list_snippets(*open()), std::vector<Snippet>{s});
}

TEST_F(StoreTest, WriteFailureKeepsTheChangeInMemory) {
  auto store = open();
  // A folder at snippets.json.tmp makes the write fail, and the error names that path together
  // with the OS error.
  std::filesystem::create_directory(dir.path() / "snippets" / "snippets.json.tmp");
  std::string err = test::error_text_of([&] { save_snippet(*store, std::nullopt, "", "kept", false); });
  EXPECT_NE(err.find("snippets.json.tmp"), std::string::npos) << err;
  EXPECT_NE(err.find("os error 21"), std::string::npos) << err;
  // The failed save still counts in memory, and snippets.json was never created.
  ASSERT_EQ(live_snippets(*store).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));

  std::filesystem::remove(dir.path() / "snippets" / "snippets.json.tmp");
  save_snippet(*store, std::nullopt, "", "second", false);
  // Once the folder is gone, the next save writes the whole state, including the record the failed
  // write missed.
  EXPECT_EQ(list_snippets(*open()).size(), 2u);  // the next write carries both
}

TEST_F(StoreTest, OpenFailsWhenTheFolderCannotBeMade) {
  // A file named snippets where the folder belongs makes open throw, with a message that starts
  // with a fixed prefix followed by more detail.
  write_file(dir.path() / "snippets", "a file where the folder belongs");
  std::string err = test::error_text_of([&] { open(); });
  EXPECT_EQ(err.rfind("无法读取常用片段：", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("无法读取常用片段：").size());
}
