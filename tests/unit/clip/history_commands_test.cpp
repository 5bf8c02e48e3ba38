// The page commands on the clipboard history.
#include <gtest/gtest.h>

#include "core/clip/flow.hpp"
#include "core/clip/history_commands.hpp"
#include "core/json/writer.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/unit/clip/clip_fixture.hpp"

using namespace zelto;
using namespace zelto::clip;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Each test gets its own fake clipboard; tests that check writes or requests attach its handle to
// the clip state's clipboard before they act.
class HistoryCommandsTest : public ClipTest {
 protected:
  std::shared_ptr<platform::FakeClipboard> fake = platform::FakeClipboard::create();
};

}  // namespace

TEST_F(HistoryCommandsTest, AMissingFileGivesAnEmptyList) {
  auto clip = open();
  // With no history file in the folder, clip_history gives an empty JSON array, whose compact form
  // is "[]".
  EXPECT_EQ(json::to_compact(clip_history(*clip)), "[]");
}

// The image is recorded a second after the text, so it is at index 0. The keys come out in a fixed
// order, and a text item has no thumb key at all rather than a null one.
TEST_F(HistoryCommandsTest, TheListHasTheFileKeysNewestFirst) {
  auto clip = open();
  record_history(*clip, ClipContent::from_text("one"), FROM_PC);
  wall->advance(1s);
  record_history(*clip, png_content(pattern_png(2, 2)), FROM_PHONE);
  json::Ordered list = clip_history(*clip);
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "text", "from", "at", "thumb", "hash"}));
  keys.clear();
  for (auto& [k, v] : list[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "text", "from", "at", "hash"}));  // no thumb key
  EXPECT_EQ(list[1]["text"], "one");
  EXPECT_EQ(list[0]["from"], "phone");
}

TEST_F(HistoryCommandsTest, RecopyingAnAgedOutItemFailsAndLeavesTheList) {
  auto clip = open();
  clip->clipboard.set(fake->handle());
  record_history(*clip, ClipContent::from_text("old"), FROM_PC);
  const std::uint64_t old_id = history_snapshot(*clip)[0].id;
  // A 25 h step puts "old" past the retention window, so recording "new" drops it. A recopy of its
  // id then throws with this exact message, changes nothing in the list and sends no request to
  // the clipboard.
  wall->advance(25h);
  record_history(*clip, ClipContent::from_text("new"), FROM_PC);  // ages "old" out
  const std::string before = json::to_compact(clip_history(*clip));
  try {
    clip_recopy_id(*clip, old_id);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "这条历史已经过期");
  }
  EXPECT_EQ(json::to_compact(clip_history(*clip)), before);
  EXPECT_TRUE(fake->requests().empty());

  // The item that remains can still be recopied by id, and its text is what gets written.
  const std::uint64_t new_id = history_snapshot(*clip)[0].id;
  EXPECT_NO_THROW(clip_recopy_id(*clip, new_id));
  EXPECT_EQ(fake->writes().back(), ports::ClipWrite::from_text("new"));
}

// The clear empties the list but keeps the hash of the last local copy, so copying "secret" again
// is not recorded. A different text is.
TEST_F(HistoryCommandsTest, AfterAClearTheLastTextCopiedAgainAddsNothing) {
  auto clip = open();
  on_local_clipboard_change(*clip, ClipContent::from_text("secret"));
  wall->advance(1s);
  clip_history_clear(*clip);
  EXPECT_EQ(json::to_compact(clip_history(*clip)), "[]");
  EXPECT_EQ(read_file(history_dir() / "history.json"), "{\n  \"schema\": 1,\n  \"items\": []\n}");
  on_local_clipboard_change(*clip, ClipContent::from_text("secret"));
  EXPECT_EQ(json::to_compact(clip_history(*clip)), "[]");
  on_local_clipboard_change(*clip, ClipContent::from_text("other"));
  EXPECT_EQ(clip_history(*clip).size(), 1u);
}

// A text recopied from a page makes exactly one clipboard write and is recorded as from "pc".
TEST_F(HistoryCommandsTest, RecopyOfATextPutsItOnTheClipboardAndInTheHistory) {
  auto clip = open();
  clip->clipboard.set(fake->handle());
  clip_recopy(*clip, "typed on a page");
  EXPECT_EQ(fake->writes(), (std::vector<ports::ClipWrite>{ports::ClipWrite::from_text("typed on a page")}));
  json::Ordered list = clip_history(*clip);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["from"], "pc");
}
