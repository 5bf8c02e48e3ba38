// The screenshot watcher's passes over temporary screenshot folders.
#include "core/files/screenshot_watcher.hpp"
#include "core/rt/outside.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/rt/runtime.hpp"
#include "core/util/error.hpp"
#include "tests/support/fake_queue_engine.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::files;
using namespace std::chrono_literals;
using zelto::test::FakeQueueEngine;
using zelto::test::LogLines;
using zelto::test::make_peer;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets both the access and modification times to whole seconds; AT_SYMLINK_NOFOLLOW changes a link
// itself and not its target. A failed ASSERT here only leaves this helper, so the calling test
// goes on with its failure recorded.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A temporary home with two screenshot folders, a send queue under data, and a fake engine holding
// four peers. Only phone1 and phone2 count as phones: pc1 is not android, and browse carries the
// companion mark.
class WatcherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Both folders are handed to the watcher directly by make_watcher, so their place below the
  // temporary home only keeps them apart.
  fs::path shots = tmp / "home" / "Pictures" / "Screenshots";
  fs::path onedrive = tmp / "home" / "OneDrive" / "Pictures" / "Screenshots";
  LogLines log;
  // Peers whose drain the watcher asked to start, in call order.
  std::vector<std::string> drains;
  std::shared_ptr<FakeQueueEngine> engine = std::make_shared<FakeQueueEngine>();
  std::shared_ptr<files::SendQueue> queue;
  // The watcher starts a minute ago: files written by the test are new.
  std::shared_ptr<rt::FakeWallClock> clock = std::make_shared<rt::FakeWallClock>(now_ms() - 60'000);
  std::unique_ptr<ScreenshotWatcher> watcher;

  void SetUp() override {
    fs::create_directories(shots);
    fs::create_directories(onedrive);
    fs::create_directories(tmp / "data");
    // The queue is loaded before the watcher is built, so the watcher and the test's queued() read
    // the same SendQueue.
    queue = files::load_send_queue(tmp / "data", {log.sink(), clock});
    // Peers are added in this order, which is the order their entries appear in the queue.
    // phone2's alias is empty and browse has no alias.
    engine->add_peer(make_peer("phone1", "Pixel 8", "android", std::string("My phone")));
    engine->add_peer(make_peer("pc1", "Desk", "windows"));
    engine->add_peer(make_peer("browse", "Companion", "android", std::nullopt, std::string("quillfen")));
    engine->add_peer(make_peer("phone2", "Galaxy", "android", std::string("")));
    watcher = make_watcher();
    // Lines from loading the queue and building the watcher are dropped, so each test sees only
    // what its passes log.
    log.clear();
  }

  // Reads the engine member when it is called, so a test that swaps in another engine must call
  // this again. The folders lambda captures this, so each pass reads the fixture's current paths.
  std::unique_ptr<ScreenshotWatcher> make_watcher() {
    ScreenshotWatcherOptions o;
    o.folders = [this] { return std::vector<fs::path>{shots, onedrive}; };
    o.clock = clock;
    o.log = log.sink();
    o.start_drain = [this](const std::string& peer) { drains.push_back(peer); };
    return std::make_unique<ScreenshotWatcher>(engine, queue, std::move(o));
  }

  // One "peer filename" string per entry, in queue order.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& p : queue->items()) out.push_back(p.peer + " " + fs::path(p.path).filename().string());
    return out;
  }

  // Replaces the engine's whole settings with defaults plus this one flag.
  void gallery(bool on) {
    Settings s;
    s.screenshot_gallery = on;
    engine->set_settings(s);
  }
};

}  // namespace

// The first look at a file only makes it a candidate. The second look, finding the same size and
// time, queues it once per phone.
TEST_F(WatcherTest, ANewScreenshotIsQueuedForEveryAndroidPhoneOnTheSecondLook) {
  fs::path shot = shots / "Screenshot 1.png";
  write_file(shot, "png bytes");
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[gallery] candidate " + shot.string()}));
  log.clear();

  watcher->pass();
  // pc1 is not android and browse carries the companion mark, so neither gets an entry.
  EXPECT_EQ(queued(), (std::vector<std::string>{"phone1 Screenshot 1.png", "phone2 Screenshot 1.png"}));
  auto items = queue->items();
  EXPECT_EQ(items[0].album, std::optional<std::string>("Zelto"));
  EXPECT_EQ(items[0].peer_name, "My phone");
  EXPECT_EQ(items[1].peer_name, "Galaxy") << "an empty alias gives the name";
  EXPECT_EQ(items[0].path, shot.string());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[gallery] queued " + shot.string() + " for 2 phone(s)"}));
  // One drain is started per phone that got an entry, in the same order.
  EXPECT_EQ(drains, (std::vector<std::string>{"phone1", "phone2"}));

  // Seen: never looked at again, even when it changes or is re-created.
  log.clear();
  // The file is already seen: rewriting it logs no candidate line and adds no entries.
  write_file(shot, "changed");
  for (int i = 0; i < 3; ++i) watcher->pass();
  EXPECT_EQ(queue->items().size(), 2u);
  EXPECT_TRUE(log.lines().empty());
}

// Passes 1, 2 and 3 each find a size or time that differs from the last look, so each logs a
// candidate line; pass 4 agrees with pass 3 and queues. That gives the count of 3.
TEST_F(WatcherTest, AGrowingFileWaitsUntilTwoLooksAgree) {
  fs::path shot = shots / "growing.jpg";
  write_file(shot, "a");
  watcher->pass();
  write_file(shot, "ab");
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  // Same size, later modified time: still changing.
  write_file(shot, "xy");
  // Milliseconds to seconds, plus 5, so the time differs from the write's own time even when both
  // land in the same second.
  set_mtime(shot, now_ms() / 1000 + 5);
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  watcher->pass();
  EXPECT_EQ(queued(), (std::vector<std::string>{"phone1 growing.jpg", "phone2 growing.jpg"}));
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[gallery] candidate " + shot.string()), 3);
}

// The file's time is an hour before the watcher started, so it is settled at the first look. A
// later write does not bring it back, and no candidate line is ever logged.
TEST_F(WatcherTest, FilesOlderThanTheWatcherAreNeverSent) {
  fs::path old = shots / "old.png";
  write_file(old, "old");
  // The fake clock still stands at its start, a minute before real time.
  set_mtime(old, clock->unix_seconds_or_zero() - 3600);
  watcher->pass();
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  // Touched afterwards: still settled.
  write_file(old, "newer");
  watcher->pass();
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(log.lines().empty());
}

// A file first found while the setting is off is marked seen and stays unsent after the setting
// returns. Only a file that appears afterwards is sent.
TEST_F(WatcherTest, FilesFoundWhileTheSettingIsOffAreNeverSent) {
  gallery(false);
  fs::path during_off = shots / "off.png";
  write_file(during_off, "x");
  watcher->pass();
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  gallery(true);
  fs::path after = shots / "on.png";
  write_file(after, "y");
  watcher->pass();
  watcher->pass();
  EXPECT_EQ(queued(), (std::vector<std::string>{"phone1 on.png", "phone2 on.png"}));
}

// Turning the setting off drops the candidate and marks the file seen, so two passes with the
// setting on send nothing.
TEST_F(WatcherTest, SwitchingTheSettingOffForgetsCandidates) {
  fs::path shot = shots / "a.png";
  write_file(shot, "x");
  watcher->pass();  // candidate
  gallery(false);
  watcher->pass();  // now seen
  gallery(true);
  watcher->pass();
  watcher->pass();
  EXPECT_TRUE(queued().empty());
}

// Only .png, .jpg, .jpeg and .webp are queued, in any letter case. gif, bmp, a bare name, a
// trailing .txt and a name that is only ".png" are left out, and so are links, a directory, an
// empty file and a FIFO.
TEST_F(WatcherTest, OnlyImageTypesInAnyLetterCaseAndOnlyRegularFiles) {
  for (const char* name : {"a.PNG", "b.jpg", "c.JPEG", "d.webp", "e.gif", "f.bmp", "g", "h.png.txt", ".png"})
    write_file(shots / name, "data");
  write_file(onedrive / "i.Png", "data");
  // A link target outside both folders; reaching it only through a link must not queue it.
  write_file(tmp / "elsewhere.png", "secret");
  fs::create_symlink(tmp / "elsewhere.png", shots / "link.png");
  fs::create_symlink(tmp / "elsewhere.png", onedrive / "link2.jpg");
  fs::create_directory(shots / "folder.png");
  write_file(shots / "empty.png", "");
  // A named pipe with an image name: the two passes still return and it is not queued.
  ASSERT_EQ(::mkfifo((shots / "pipe.png").c_str(), 0600), 0);
  watcher->pass();
  watcher->pass();
  std::vector<std::string> names;
  for (const auto& p : queue->items())
    if (p.peer == "phone1") names.push_back(fs::path(p.path).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.PNG", "b.jpg", "c.JPEG", "d.webp", "i.Png"}));
}

// A zero-size file is not queued even when two looks agree. Once it has content, two more looks
// send it.
TEST_F(WatcherTest, AnEmptyFileWaitsForItsContent) {
  fs::path shot = shots / "slow.png";
  write_file(shot, "");
  watcher->pass();
  watcher->pass();
  EXPECT_TRUE(queued().empty());
  write_file(shot, "now");
  watcher->pass();
  watcher->pass();
  EXPECT_EQ(queued().size(), 2u);
}

// With no phone, the stable file stays a candidate instead of being marked seen. A single pass
// after a phone is paired queues it, because its size and time already agree.
TEST_F(WatcherTest, WithoutAPhoneAStableFileWaitsAndGoesOnceOneIsPaired) {
  auto lonely = std::make_shared<FakeQueueEngine>();
  lonely->add_peer(make_peer("pc1", "Desk", "windows"));
  // The watcher is rebuilt so that it reads the replacement engine.
  engine = lonely;
  watcher = make_watcher();
  write_file(shots / "wait.png", "x");
  for (int i = 0; i < 3; ++i) watcher->pass();
  EXPECT_TRUE(queued().empty());
  lonely->add_peer(make_peer("phone9", "New", "android"));
  watcher->pass();
  EXPECT_EQ(queued(), (std::vector<std::string>{"phone9 wait.png"}));
  EXPECT_EQ(drains, (std::vector<std::string>{"phone9"}));
}

// Both phones already hold an entry for the file, so the second look marks it seen without a
// "queued" line or a drain. The third look logs nothing.
TEST_F(WatcherTest, AFileAlreadyQueuedCountsAsSeenWithoutASecondLogLine) {
  fs::path shot = shots / "dup.png";
  write_file(shot, "x");
  files::enqueue_send(*queue, {{"phone1", "My phone"}, {"phone2", "Galaxy"}}, {shot.string()}, std::nullopt);
  log.clear();
  watcher->pass();
  watcher->pass();
  EXPECT_EQ(queue->items().size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[gallery] candidate " + shot.string()}));
  EXPECT_TRUE(drains.empty());
  watcher->pass();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(WatcherTest, MoreThan200CandidatesAreForgotten) {
  // Without a phone a stable candidate is skipped silently, so every
  // "candidate" line after the first look shows a forgotten one.
  auto lonely = std::make_shared<FakeQueueEngine>();
  // This engine has no peers at all.
  engine = lonely;
  watcher = make_watcher();
  // First pass: 200 candidate lines. Second pass: all 200 are still kept and skipped silently.
  for (int i = 0; i < 200; ++i) write_file(shots / ("s" + std::to_string(i) + ".png"), "x");
  watcher->pass();
  EXPECT_EQ(log.lines().size(), 200u);
  watcher->pass();
  EXPECT_EQ(log.lines().size(), 200u) << "200 candidates are kept";

  write_file(shots / "s200.png", "x");
  log.clear();
  watcher->pass();  // 201 candidates: the map is cleared
  // Only s200.png's first-look line; the 200 older candidates were dropped with the clearing.
  EXPECT_EQ(log.lines().size(), 1u);
  watcher->pass();
  // All 201 files are found again as new candidates: 1 + 201 = 202 lines.
  EXPECT_EQ(log.lines().size(), 202u);
}

// The task logs its start and then runs passes every millisecond until the file is queued.
TEST_F(WatcherTest, TheTaskLogsItsStartAndPassesAtItsInterval) {
  write_file(shots / "live.png", "x");
  ScreenshotWatcherOptions o;
  o.folders = [this] { return std::vector<fs::path>{shots}; };
  o.clock = clock;
  o.log = log.sink();
  o.interval = 1ms;
  // Each pass looks at the user's folders: on the outside pool of the context.
  rt::OutsideWork outside;
  net::io_context ctx;
  // Ties the pool to this context so that each pass the task starts runs on it.
  rt::detail::attach_outside_work(ctx, outside);
  net::co_spawn(ctx, screenshot_watcher(engine, queue, std::move(o)), net::detached);
  // At most 500 slices of 10 ms, stopping as soon as an entry appears.
  for (int i = 0; i < 500 && queue->items().empty(); ++i) ctx.run_for(10ms);
  // A pass still on its thread ends before what it uses goes.
  EXPECT_TRUE(outside.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(queued(), (std::vector<std::string>{"phone1 live.png", "phone2 live.png"}));
  ASSERT_FALSE(log.lines().empty());
  // The start line comes before any line from a pass.
  EXPECT_EQ(log.lines()[0], "[gallery] screenshot watcher started");
}

// A pass that the outside pool refuses (its one thread taken by a folder that
// does not answer) or that fails is one look missed, said once in the log:
// the task goes on, and the screenshot goes once the next looks succeed.
TEST_F(WatcherTest, ARefusedOrFailedPassIsTriedAgainAtTheNextInterval) {
  // Each case expects its own skipped line, given in the line field.
  struct Case {
    const char* name;
    bool refused;  // else the listing of the folders fails
    std::string line;
  } cases[] = {
      {"refused", true, "[gallery] screenshot pass skipped: 同时等待外部响应的操作太多，请稍后再试"},
      {"failed", false, "[gallery] screenshot pass skipped: 无法读取截图文件夹"},
  };
  // Each case gets its own data folder and queue, so entries left by the first case cannot satisfy
  // the second case's wait.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    fs::create_directories(tmp / c.name);
    queue = files::load_send_queue(tmp / c.name, {log.sink(), clock});
    const fs::path folder = tmp / c.name / "Screenshots";
    fs::create_directories(folder);
    const fs::path shot = folder / "shot.png";
    write_file(shot, "x");
    test::Gate gate;
    // The folder listing throws three times in the failed case and never in the refused case.
    auto failing = std::make_shared<std::atomic<int>>(c.refused ? 0 : 3);
    ScreenshotWatcherOptions o;
    o.folders = [folder, failing] {
      if (failing->load() > 0) {
        --*failing;
        throw Error("无法读取截图文件夹");
      }
      return std::vector<fs::path>{folder};
    };
    o.clock = clock;
    o.log = log.sink();
    o.interval = 1ms;
    rt::OutsideWork::Options one;
    // A pool with a single thread, so one blocked job is enough to refuse the pass.
    one.threads = 1;
    rt::OutsideWork outside(one);
    if (c.refused) {
      // The gate keeps the pool's only thread busy until it is opened, so every pass started
      // before then is refused.
      ASSERT_TRUE(rt::OutsideWork::taken(outside.try_start("folder:/mnt/hung", [&gate] { gate.wait(); })));
    }
    net::io_context ctx;
    rt::detail::attach_outside_work(ctx, outside);
    net::co_spawn(ctx, screenshot_watcher(engine, queue, std::move(o)), net::detached);
    auto lines_of = [&](const std::string& line) {
      std::vector<std::string> all = log.lines();
      return std::count(all.begin(), all.end(), line);
    };
    // Waits for the refused line to appear, or for all three failures to be used up.
    for (int i = 0; i < 500 && (c.refused ? lines_of(c.line) == 0 : failing->load() > 0); ++i) ctx.run_for(10ms);
    // At a 1 ms interval, these extra slices run many more passes, which must not repeat the line.
    for (int i = 0; i < 20; ++i) ctx.run_for(2ms);  // more passes while it still fails
    EXPECT_EQ(lines_of(c.line), 1) << testing::PrintToString(log.lines());
    // Frees the pool's thread; in the failed case nothing waits on the gate.
    gate.open();
    for (int i = 0; i < 500 && queue->items().empty(); ++i) ctx.run_for(10ms);
    EXPECT_EQ(queued(), (std::vector<std::string>{"phone1 " + shot.filename().string(),
                                                  "phone2 " + shot.filename().string()}));
    // The pool must be idle before it and the context go at the end of the iteration.
    EXPECT_TRUE(outside.wait_idle(std::chrono::seconds(10)));
  }
}

// USERPROFILE is used when it is set and non-empty; otherwise HOME is used, and with neither there
// are no folders. Each base gives two folders, in a fixed order.
TEST(ScreenshotFolders, BelowUserProfileElseHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<fs::path> folders;
  } cases[] = {
      {{{"USERPROFILE", "C:/Users/me"}, {"HOME", "/home/me"}},
       {"C:/Users/me/Pictures/Screenshots", "C:/Users/me/OneDrive/Pictures/Screenshots"}},
      {{{"HOME", "/home/me"}}, {"/home/me/Pictures/Screenshots", "/home/me/OneDrive/Pictures/Screenshots"}},
      {{{"USERPROFILE", ""}, {"HOME", "/home/me"}},
       {"/home/me/Pictures/Screenshots", "/home/me/OneDrive/Pictures/Screenshots"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(screenshot_folders(program::env_table(c.env)), c.folders);
}

TEST(AndroidPeers, PhonesWithoutTheCompanionMarkInStoredOrder) {
  FakeQueueEngine engine;
  engine.add_peer(make_peer("b", "Phone B", "android"));
  engine.add_peer(make_peer("pc", "Desk", "windows"));
  engine.add_peer(make_peer("a", "Phone A", "android", std::string("Alias A")));
  engine.add_peer(make_peer("app", "Browser", "android", std::nullopt, std::string("quillfen")));
  engine.add_peer(make_peer("x", "Odd", "Android"));
  engine.connect("a");
  engine.connect("pc");
  engine.connect("app");
  // Only an exact "android" platform counts, so "Android" is left out. The companion-marked peer
  // is excluded, order is preserved, and an alias replaces the name. true keeps only connected
  // phones: pc and app are connected but still excluded.
  EXPECT_EQ(android_peers(engine, false), (std::vector<files::Target>{{"b", "Phone B"}, {"a", "Alias A"}}));
  EXPECT_EQ(android_peers(engine, true), (std::vector<files::Target>{{"a", "Alias A"}}));
}
