// The clipboard history: recording, ids, limits, thumbnails, the file and its
// lenient loading, clearing, and the modes of everything in the folder.
#include <gtest/gtest.h>

#include "core/clip/history.hpp"
#include "core/image/png_codec.hpp"
#include "core/json/writer.hpp"
#include "tests/unit/clip/clip_fixture.hpp"

using namespace zelto;
using namespace zelto::clip;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Adds nothing to ClipTest; each test opens its own clip state over the fixture's history folder.
class HistoryTest : public ClipTest {};

// Builds n copies of unit. The text cases use it to sit exactly on the length limit and one past
// it.
std::string repeated_text(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A history.json item as written by hand.
json::Value item_json(std::uint64_t id, std::string kind, std::string text, std::uint64_t at) {
  // Only id, kind, text and at vary; from is always "pc" and hash is the fixed "h", which loading
  // does not check.
  return json::Value{{"id", id}, {"kind", kind}, {"text", text}, {"from", "pc"}, {"at", at}, {"hash", "h"}};
}

}  // namespace

// Recording "A" again takes it out of the list and puts it back at the front with a fresh id above
// both. Its at is T0 + 2000 after two 1 s steps. announced counts all three recordings, the repeat
// included.
TEST_F(HistoryTest, CopyingAnEarlierValueAgainMovesItToTheFrontWithANewId) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("A"), FROM_PC));
  const std::uint64_t first_a = history_snapshot(*clip)[0].id;
  wall->advance(1s);
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("B"), FROM_PHONE));
  wall->advance(1s);
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("A"), FROM_PC));

  auto items = history_snapshot(*clip);
  EXPECT_EQ(texts(items), (std::vector<std::string>{"A", "B"}));
  EXPECT_GT(items[0].id, first_a);
  EXPECT_GT(items[0].id, items[1].id);
  EXPECT_EQ(items[0].at, static_cast<std::uint64_t>(T0 + 2000));
  EXPECT_EQ(items[1].from, "phone");
  EXPECT_EQ(items[0].hash, clip_hash(ClipContent::from_text("A")));
  EXPECT_EQ(announced, 3);
}

// One image and then 30 texts, each 1 ms apart, make 31 items. The list keeps MAX_HISTORY_ITEMS,
// from "text 30" down to "text 1", so the image, being oldest, goes and its PNG file is deleted.
TEST_F(HistoryTest, TheThirtyFirstCopyDropsTheOldestItemAndItsFile) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, png_content(pattern_png(4, 4)), FROM_PC));
  const fs::path oldest_file = *history_snapshot(*clip)[0].image;
  ASSERT_TRUE(fs::exists(oldest_file));
  for (int i = 1; i <= 30; ++i) {
    wall->advance(1ms);
    ASSERT_TRUE(record_history(*clip, ClipContent::from_text("text " + std::to_string(i)), FROM_PC));
  }
  auto items = history_snapshot(*clip);
  ASSERT_EQ(items.size(), MAX_HISTORY_ITEMS);
  EXPECT_EQ(items.front().text, "text 30");
  EXPECT_EQ(items.back().text, "text 1");
  EXPECT_FALSE(fs::exists(oldest_file));
}

TEST_F(HistoryTest, ItemsPastTheRetentionGoWhenTheNextIsRecorded) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, png_content(pattern_png(2, 2)), FROM_PC));
  const fs::path file = *history_snapshot(*clip)[0].image;
  wall->advance(1s);
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("kept"), FROM_PC));
  // The image was recorded at T0 and "kept" at T0 + 1 s. Now is T0 + TTL + 0.5 s, so the image is
  // just past the window and "kept" is 0.5 s inside it. Pruning happens only when "new" is
  // recorded.
  wall->advance(std::chrono::milliseconds(HISTORY_TTL_MS) - 500ms);  // the image is now 24 h + 0.5 s old
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("new"), FROM_PC));
  EXPECT_EQ(texts(history_snapshot(*clip)), (std::vector<std::string>{"new", "kept"}));
  EXPECT_FALSE(fs::exists(file));
}

// Ids are never below the wall time and always above every existing id. "A" gets T0, "B" in the
// same millisecond gets T0 + 1, and "C", after the clock steps back an hour, gets T0 + 2. Its at
// still records the stepped-back time.
TEST_F(HistoryTest, AClockThatStepsBackStillGivesAnIdAboveAllOthers) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("A"), FROM_PC));
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("B"), FROM_PC));  // same millisecond
  wall->set_unix_millis(T0 - 3'600'000);
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("C"), FROM_PC));
  auto items = history_snapshot(*clip);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].id, static_cast<std::uint64_t>(T0));
  EXPECT_EQ(items[1].id, static_cast<std::uint64_t>(T0 + 1));
  EXPECT_EQ(items[0].id, static_cast<std::uint64_t>(T0 + 2));
  EXPECT_EQ(items[0].at, static_cast<std::uint64_t>(T0 - 3'600'000));
}

// The limit counts characters, not UTF-16 units: 20,000 emoji (40,000 units) pass, while 20,001
// Chinese characters fail. Text that is only white space, including U+3000 and U+00A0, is refused;
// other text is stored unchanged.
TEST_F(HistoryTest, WhichTextsAreRecorded) {
  struct Case {
    const char* what;
    std::string text;
    bool recorded;
  } cases[] = {
      {"20,000 Chinese characters", repeated_text("字", 20000), true},
      {"20,001 Chinese characters", repeated_text("字", 20001), false},
      {"20,000 emoji (two UTF-16 units each)", repeated_text("😀", 20000), true},
      {"empty", "", false},
      {"only white space", " \t\r\n\u3000\u00a0", false},
      {"text inside white space, kept as it is", "  a\n", true},
  };
  for (const Case& c : cases) {
    auto clip = open();
    // Each case opens a state over the same folder, so earlier cases' items would load; clearing
    // starts the case empty. The clear itself announces, which is why announced is read after it.
    clear_history(*clip);
    const int before = announced;
    EXPECT_EQ(record_history(*clip, ClipContent::from_text(c.text), FROM_PC), c.recorded) << c.what;
    auto items = history_snapshot(*clip);
    EXPECT_EQ(items.size(), c.recorded ? 1u : 0u) << c.what;
    if (c.recorded) {
      EXPECT_EQ(items[0].text, c.text) << c.what;
    }
    EXPECT_EQ(announced - before, c.recorded ? 1 : 0) << c.what;
  }
}

TEST_F(HistoryTest, ImagesGetAThumbnailAndTheirBytesUnchanged) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t tw, th;
  } cases[] = {{16, 16, 160, 160}, {4000, 1000, 160, 40}, {30, 90, 53, 160}};
  for (const Case& c : cases) {
    auto clip = open();
    const PngBytes png = pattern_png(c.w, c.h, c.w == 30);
    wall->advance(1s);
    ASSERT_TRUE(record_history(*clip, png_content(png), FROM_PHONE)) << c.w;
    // Earlier cases' items load too, and index 0 is the newest, so it is the one just recorded.
    HistoryItem item = history_snapshot(*clip)[0];
    EXPECT_EQ(item.kind, "image");
    EXPECT_EQ(item.text, "");
    ASSERT_TRUE(item.thumb);
    EXPECT_EQ(png_dimensions(thumb_png(*item.thumb)), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
    ASSERT_TRUE(item.image);
    // The full image is stored under image-<id>.png, byte for byte the input PNG, and the hash is
    // taken over the PNG content.
    EXPECT_EQ(*item.image, history_dir() / ("image-" + std::to_string(item.id) + ".png"));
    std::string stored = read_file(*item.image);
    EXPECT_EQ(PngBytes(stored.begin(), stored.end()), png);
    EXPECT_EQ(item.hash, clip_hash(png_content(png)));
  }
}

TEST_F(HistoryTest, UndecodableImagesAreNotRecorded) {
  auto clip = open();
  // A PNG that only declares 100000×100000 and three arbitrary bytes both fail to decode. Nothing
  // is recorded, nothing is announced and no history file is created.
  for (const PngBytes& png : {declared_only_png(100000, 100000), PngBytes{1, 2, 3}}) {
    EXPECT_FALSE(record_history(*clip, png_content(png), FROM_PHONE));
  }
  EXPECT_TRUE(history_snapshot(*clip).empty());
  EXPECT_EQ(announced, 0);
  EXPECT_FALSE(fs::exists(history_dir() / HISTORY_FILE_NAME));
}

TEST_F(HistoryTest, AnImageFileThatCannotBeWrittenRecordsNothing) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("before"), FROM_PC));
  wall->advance(1s);
  // The file name the next item gets is taken by a folder.
  fs::create_directory(history_image_path(history_dir(), T0 + 1000));
  const int before = announced;
  EXPECT_FALSE(record_history(*clip, png_content(pattern_png(3, 3)), FROM_PC));
  EXPECT_EQ(texts(history_snapshot(*clip)), (std::vector<std::string>{"before"}));
  EXPECT_EQ(announced, before);
}

TEST_F(HistoryTest, TheFileHoldsSchemaAndItemsInOrder) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("hello"), FROM_PC));
  // The saved file is pretty-printed with two-space indentation and fixed key order, and a text
  // item has no thumb key.
  const std::string expected = R"({
  "schema": 1,
  "items": [
    {
      "id": 1700000000000,
      "kind": "text",
      "text": "hello",
      "from": "pc",
      "at": 1700000000000,
      "hash": ")" + clip_hash(ClipContent::from_text("hello")) +
                               R"("
    }
  ]
})";
  EXPECT_EQ(read_file(history_dir() / HISTORY_FILE_NAME), expected);

  wall->advance(1s);
  ASSERT_TRUE(record_history(*clip, png_content(pattern_png(2, 2)), FROM_PHONE));
  // Read back from the file, the newer image is first with a thumbnail and from "phone", and the
  // text follows without one.
  HistoryFile back = parse_history_file(read_file(history_dir() / HISTORY_FILE_NAME));
  ASSERT_EQ(back.items.size(), 2u);
  EXPECT_TRUE(back.items[0].thumb);
  EXPECT_EQ(back.items[0].from, "phone");
  EXPECT_FALSE(back.items[1].thumb);
}

TEST_F(HistoryTest, FolderAndFilesArePrivate) {
  fs::create_directories(history_dir());
  // A folder and a leftover file with wide modes, as a previous run might leave them; opening must
  // narrow the folder to 0700.
  fs::permissions(history_dir(), fs::perms(0755));
  write_file(history_dir() / "image-1.png", "stale");  // an earlier run's leftover with a wide mode
  fs::permissions(history_dir() / "image-1.png", fs::perms(0644));
  auto clip = open();
  EXPECT_EQ(mode_of(history_dir()), 0700);
  ASSERT_TRUE(record_history(*clip, png_content(pattern_png(2, 2)), FROM_PC));
  // New image files and the history file get mode 0600.
  EXPECT_EQ(mode_of(*history_snapshot(*clip)[0].image), 0600);
  EXPECT_EQ(mode_of(history_dir() / HISTORY_FILE_NAME), 0600);
  // A temporary file left wide by an interrupted save is narrowed by the next one.
  write_file(history_dir() / "history.json.tmp", "partial");
  fs::permissions(history_dir() / "history.json.tmp", fs::perms(0644));
  // The save still ends with a 0600 history file even though a 0644 temporary file is in the way.
  save_history(*clip);
  EXPECT_EQ(mode_of(history_dir() / HISTORY_FILE_NAME), 0600);

  TempDir other;
  rt::Clocks clocks;
  clocks.wall = wall;
  // The constructor creates every missing level of the path, leaves the last one at 0700 and
  // accepts a null announce callback.
  clip::ClipSync fresh(engine, other / "nested" / "clip-history", nullptr, clocks);
  EXPECT_EQ(mode_of(other / "nested" / "clip-history"), 0700);
}

TEST_F(HistoryTest, ASaveThatFailsKeepsTheHistoryInMemory) {
  auto clip = open();
  // A folder at the history file's path makes saving fail, yet recording still returns true, keeps
  // the item in memory and announces it once.
  fs::create_directories(history_dir() / HISTORY_FILE_NAME);  // a folder where the file goes
  EXPECT_TRUE(record_history(*clip, ClipContent::from_text("still here"), FROM_PC));
  EXPECT_EQ(texts(history_snapshot(*clip)), (std::vector<std::string>{"still here"}));
  EXPECT_EQ(announced, 1);
}

TEST_F(HistoryTest, ClearDeletesEveryFileAndSavesAnEmptyList) {
  auto clip = open();
  ASSERT_TRUE(record_history(*clip, png_content(pattern_png(2, 2)), FROM_PC));
  wall->advance(1s);
  ASSERT_TRUE(record_history(*clip, ClipContent::from_text("t"), FROM_PC));
  const fs::path file = *history_snapshot(*clip)[1].image;
  // The clear must leave last_hash alone; the history-commands clear test relies on this so that
  // re-copying the last value adds nothing.
  clip->last_hash.set("kept");
  const int before = announced;
  clear_history(*clip);
  EXPECT_TRUE(history_snapshot(*clip).empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(parse_history_file(read_file(history_dir() / HISTORY_FILE_NAME)).items.size(), 0u);
  EXPECT_EQ(announced, before + 1);
  EXPECT_EQ(clip->last_hash.copy(), "kept");
}

TEST_F(HistoryTest, LoadingKeepsWhatIsWorthKeeping) {
  const std::uint64_t now = T0;
  // One millisecond past the retention window as seen from now.
  const std::uint64_t old = now - HISTORY_TTL_MS - 1;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::uint64_t> ids;           // loaded, in order
    std::vector<std::string> files_present;   // after loading
    std::vector<std::string> files_absent;
  };
  auto write_doc = [](const fs::path& d, const json::Value& doc) {
    fs::create_directories(d);
    write_file(d / HISTORY_FILE_NAME, json::to_pretty(doc));
  };
  std::vector<Case> cases = {
      {"an aged image item and its file are deleted",
       [&](const fs::path& d) {
         // Item 5 is aged out, so both it and its file go; item 6 is current and stays.
         write_doc(d, {{"schema", 1}, {"items", {item_json(5, "image", "", old), item_json(6, "text", "t", now)}}});
         write_file(d / "image-5.png", "x");
       },
       {6}, {}, {"image-5.png"}},
      {"an item whose file is missing is dropped",
       [&](const fs::path& d) {
         // Item 8 has no image file and is dropped; item 9 has one and is kept.
         write_doc(d, {{"schema", 1}, {"items", {item_json(8, "image", "", now), item_json(9, "image", "", now)}}});
         write_file(d / "image-9.png", "x");
       },
       {9}, {"image-9.png"}, {}},
      {"a stray image file is deleted, other files are kept",
       [&](const fs::path& d) {
         // Only image-N.png files that no item claims are deleted; other names and extensions are
         // left.
         write_doc(d, {{"schema", 1}, {"items", json::Value::array()}});
         write_file(d / "image-7.png", "x");
         write_file(d / "notes.txt", "x");
         write_file(d / "image-7.jpg", "x");
       },
       {}, {"notes.txt", "image-7.jpg"}, {"image-7.png"}},
      {"an item without id empties the history",
       [&](const fs::path& d) {
         // One item without an id makes the whole load empty, not just that item.
         json::Value broken = item_json(1, "text", "b", now);
         broken.erase("id");
         write_doc(d, {{"schema", 1}, {"items", {item_json(2, "text", "a", now), broken}}});
       },
       {}, {}, {}},
      {"a file without schema loads, with defaults for missing keys",
       [&](const fs::path& d) {
         // No schema key, an unknown key and a null thumb still load; the other fields take their
         // defaults.
         write_doc(d, {{"items", {{{"id", 3}, {"at", now}, {"extra", true}, {"thumb", nullptr}}}}});
       },
       {3}, {}, {}},
      {"35 items are cut to the newest 30, ties by id",
       [&](const fs::path& d) {
         json::Value items = json::Value::array();
         // With i/2 rounded down, ids pair up on the same time: 34 and 35 share now - 983. Sorting
         // newest first, with the higher id first on ties, and cutting to 30 keeps 35 down to 6.
         for (std::uint64_t i = 1; i <= 35; ++i) items.push_back(item_json(i, "text", "t", now - 1000 + i / 2));
         write_doc(d, {{"schema", 1}, {"items", items}});
       },
       {35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6},
       {}, {}},
      {"newest first, ties by id",
       [&](const fs::path& d) {
         // Time decides first and the higher id breaks ties: 15 and 10 share now, and 20 is 5 ms
         // older.
         write_doc(d, {{"schema", 1},
                       {"items", {item_json(10, "text", "a", now), item_json(20, "text", "b", now - 5),
                                  item_json(15, "text", "c", now)}}});
       },
       {15, 10, 20}, {}, {}},
      {"a file that is not JSON gives nothing",
       [&](const fs::path& d) {
         fs::create_directories(d);
         // Truncated JSON loads as an empty history, with no exception.
         write_file(d / HISTORY_FILE_NAME, "{\"schema\":1,\"items\":[");
       },
       {}, {}, {}},
      {"no file at all gives nothing", [](const fs::path&) {}, {}, {}, {}},
  };
  // Each case gets its own folder and calls load_history directly with a fixed now. The folder
  // exists afterwards in every case, even when nothing was written.
  for (const Case& c : cases) {
    TempDir t;
    const fs::path d = t / "clip-history";
    c.prepare(d);
    std::vector<HistoryItem> items = load_history(d, now);
    std::vector<std::uint64_t> ids;
    for (const auto& it : items) ids.push_back(it.id);
    EXPECT_EQ(ids, c.ids) << c.what;
    for (const auto& f : c.files_present) EXPECT_TRUE(fs::exists(d / f)) << c.what << ": " << f;
    for (const auto& f : c.files_absent) EXPECT_FALSE(fs::exists(d / f)) << c.what << ": " << f;
    EXPECT_TRUE(fs::is_directory(d)) << c.what;
  }
}

TEST_F(HistoryTest, DefaultsOfALenientItem) {
  // Only id and at are required: schema defaults to 0, kind to "text", the strings to empty, and
  // there is no thumb. A missing at or a negative id throws DecodeError.
  HistoryFile f = parse_history_file(R"({"items":[{"id":3,"at":4}]})");
  EXPECT_EQ(f.schema, 0u);
  ASSERT_EQ(f.items.size(), 1u);
  EXPECT_EQ(f.items[0].kind, "text");
  EXPECT_EQ(f.items[0].text, "");
  EXPECT_EQ(f.items[0].from, "");
  EXPECT_EQ(f.items[0].hash, "");
  EXPECT_FALSE(f.items[0].thumb);
  EXPECT_THROW(parse_history_file(R"({"items":[{"id":3}]})"), json::DecodeError);
  EXPECT_THROW(parse_history_file(R"({"items":[{"id":-3,"at":1}]})"), json::DecodeError);
}

TEST_F(HistoryTest, ARestartLoadsWhatWasSaved) {
  {
    auto clip = open();
    ASSERT_TRUE(record_history(*clip, png_content(pattern_png(5, 5)), FROM_PHONE));
    wall->advance(1s);
    ASSERT_TRUE(record_history(*clip, ClipContent::from_text("last"), FROM_PC));
  }
  wall->advance(1h);
  auto again = open();
  auto items = history_snapshot(*again);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "last");
  EXPECT_EQ(items[1].kind, "image");
  // The image path is rebuilt from the id, and the thumbnail comes from the file.
  EXPECT_EQ(items[1].image, history_image_path(history_dir(), items[1].id));
  EXPECT_TRUE(items[1].thumb);
}

// Times stamped by a clock that was ahead and has since been put right: on
// load each reads as now, however far ahead it was, and the items keep the
// order they were recorded in (their ids). The file keeps what it holds until
// the next change saves the history.
TEST_F(HistoryTest, TimesAheadOfTheClockReadAsNowOnLoad) {
  const std::uint64_t now = T0;
  const std::uint64_t day = HISTORY_TTL_MS;
  const struct {
    const char* what;
    std::uint64_t at;
    std::uint64_t loaded;
  } cases[] = {
      {"just ahead", now + 1, now},
      {"an hour ahead", now + 3'600'000, now},
      {"past 24.8 days ahead (a 32-bit timer's limit)", now + 25 * day, now},
      {"as far as a time goes", UINT64_MAX, now},
      {"now", now, now},
      {"a second ago", now - 1000, now - 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path d = t / "clip-history";
    fs::create_directories(d);
    const std::string text = json::to_pretty(json::Value{{"schema", 1}, {"items", {item_json(7, "text", "t", c.at)}}});
    write_file(d / HISTORY_FILE_NAME, text);
    // Any at ahead of now, up to UINT64_MAX, loads as now, and past times are unchanged. The
    // file's text is left byte for byte as it was.
    std::vector<HistoryItem> items = load_history(d, now);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at, c.loaded);
    EXPECT_EQ(read_file(d / HISTORY_FILE_NAME), text);
  }

  // A clock a month ahead while A and B were copied, put right before the
  // next start: both are of now, the later copy first.
  {
    auto clip = open();
    // The clock is set 30 days ahead. B's id ends up above A's, so after the clock is put back
    // both load with at equal to now and B comes first on the id tie-break.
    wall->set_unix_millis(T0 + 30 * static_cast<std::int64_t>(day));
    ASSERT_TRUE(record_history(*clip, ClipContent::from_text("A"), FROM_PC));
    wall->advance(1s);
    ASSERT_TRUE(record_history(*clip, ClipContent::from_text("B"), FROM_PC));
  }
  wall->set_unix_millis(T0);
  auto items = history_snapshot(*open());
  EXPECT_EQ(texts(items), (std::vector<std::string>{"B", "A"}));
  for (const auto& it : items) EXPECT_EQ(it.at, now) << it.text;
}
