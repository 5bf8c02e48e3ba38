// The send queue's file, loading, adding, event transitions and tooltip.
#include "core/files/send_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/writer.hpp"
#include "tests/support/fake_queue_engine.hpp"
#include "tests/support/fifo_trap.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::files;
using zelto::test::FakeQueueEngine;
using zelto::test::LogLines;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

namespace {

// The fake clock stands at a fixed millisecond, so every created_ms written by enqueue_send is
// known in advance.
class SendQueueTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LogLines log;
  std::shared_ptr<rt::FakeWallClock> clock = std::make_shared<rt::FakeWallClock>(1'700'000'000'123);

  fs::path queue_file() const { return tmp / SEND_QUEUE_FILE; }
  // Where loading moves an unreadable or partly damaged queue file.
  fs::path bad_file() const { return tmp / "send-queue.json.bad"; }

  // Writes a real file, because loading drops entries whose path is not a regular file.
  std::string file_at(const std::string& name, const std::string& content = "data") {
    fs::path p = tmp / name;
    write_file(p, content);
    return p.string();
  }

  std::shared_ptr<SendQueue> load() { return load_send_queue(tmp.path(), {log.sink(), clock}); }

  // The path goes through the JSON writer so that any character a temp path holds is escaped.
  // extra is appended raw before the closing brace and must begin with a comma.
  std::string pending_json(std::uint64_t id, const std::string& path, const std::string& status = "queued",
                           const std::string& extra = "") {
    return "{\"id\":" + std::to_string(id) + ",\"peer\":\"p1\",\"peer_name\":\"Phone\",\"path\":" +
           json::to_compact(json::Value(path)) + ",\"created_ms\":5,\"status\":\"" + status + "\"" + extra + "}";
  }
};

std::vector<std::uint64_t> ids_of(const std::vector<Pending>& items) {
  std::vector<std::uint64_t> ids;
  for (const auto& p : items) ids.push_back(p.id);
  return ids;
}

}  // namespace

// ---------------------------------------------------------------- file format

TEST_F(SendQueueTest, FileTextKeepsFieldOrderAndLeavesOutAbsentOptionals) {
  // Fields in declaration order: id, peer, peer_name, path, album, created_ms, status, transfer.
  std::vector<Pending> items = {
      {1, "p1", "Phone", "/a.png", "Zelto", 7, "sending", "t9"},
      {2, "p2", "PC", "/b.txt", std::nullopt, 8, "queued", std::nullopt},
  };
  // Two-space indentation with keys in field order. An absent album or transfer is left out, not
  // written as null.
  EXPECT_EQ(send_queue_to_text(items),
            "[\n"
            "  {\n"
            "    \"id\": 1,\n"
            "    \"peer\": \"p1\",\n"
            "    \"peer_name\": \"Phone\",\n"
            "    \"path\": \"/a.png\",\n"
            "    \"album\": \"Zelto\",\n"
            "    \"created_ms\": 7,\n"
            "    \"status\": \"sending\",\n"
            "    \"transfer\": \"t9\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": 2,\n"
            "    \"peer\": \"p2\",\n"
            "    \"peer_name\": \"PC\",\n"
            "    \"path\": \"/b.txt\",\n"
            "    \"created_ms\": 8,\n"
            "    \"status\": \"queued\"\n"
            "  }\n"
            "]");
  // An empty queue is the bare "[]", with no line break inside.
  EXPECT_EQ(send_queue_to_text({}), "[]");
  DecodedQueue back = decode_send_queue(send_queue_to_text(items));
  EXPECT_FALSE(back.unreadable);
  EXPECT_TRUE(back.skipped.empty());
  EXPECT_EQ(back.items, items);
}

// Text that is not a JSON array is unreadable as a whole. Inside an array, each entry that fails
// is skipped and gets one message, while its neighbours are kept.
TEST(SendQueueDecode, EachEntryIsDecodedOnItsOwn) {
  struct Case {
    const char* name;
    std::string text;
    bool unreadable;
    std::vector<std::uint64_t> ids;
    std::size_t skipped;
  } cases[] = {
      {"empty array", "[]", false, {}, 0},
      {"object", "{}", true, {}, 0},
      {"garbage", "not json", true, {}, 0},
      {"truncated", "[{\"id\":1,", true, {}, 0},
      {"unknown keys ignored",
       R"([{"id":4,"peer":"p","peer_name":"n","path":"/x","created_ms":1,"status":"queued","colour":"red"}])", false,
       {4}, 0},
      {"id as text skipped, neighbours kept",
       R"([{"id":1,"peer":"p","peer_name":"n","path":"/x","created_ms":1,"status":"queued"},
           {"id":"2","peer":"p","peer_name":"n","path":"/y","created_ms":1,"status":"queued"},
           {"id":3,"peer":"p","peer_name":"n","path":"/z","created_ms":1,"status":"queued"}])",
       false, {1, 3}, 1},
      {"missing status skipped", R"([{"id":1,"peer":"p","peer_name":"n","path":"/x","created_ms":1}])", false, {}, 1},
      {"negative id skipped", R"([{"id":-1,"peer":"p","peer_name":"n","path":"/x","created_ms":1,"status":"q"}])",
       false, {}, 1},
      {"not an object skipped", R"([7, {"id":2,"peer":"p","peer_name":"n","path":"/x","created_ms":1,"status":"q"}])",
       false, {2}, 1},
      {"null album and transfer are absent",
       R"([{"id":5,"peer":"p","peer_name":"n","path":"/x","album":null,"created_ms":1,"status":"q","transfer":null}])",
       false, {5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedQueue d = decode_send_queue(c.text);
    EXPECT_EQ(d.unreadable, c.unreadable);
    EXPECT_EQ(ids_of(d.items), c.ids);
    EXPECT_EQ(d.skipped.size(), c.skipped);
  }
  DecodedQueue with_text = decode_send_queue(
      R"([{"id":1,"peer":"p","peer_name":"n","path":"/x","created_ms":"soon","status":"queued"}])");
  ASSERT_EQ(with_text.skipped.size(), 1u);
  // The message names the offending value and the expected unsigned type.
  EXPECT_NE(with_text.skipped[0].find("invalid type: string \"soon\", expected u64"), std::string::npos)
      << with_text.skipped[0];
}

// ---------------------------------------------------------------- loading

TEST_F(SendQueueTest, MissingFileGivesAnEmptyQueueAndWritesAnEmptyArray) {
  auto q = load();
  EXPECT_TRUE(q->items().empty());
  // A missing file is replaced at once by an empty array.
  EXPECT_EQ(read_file(queue_file()), "[]");
  // The queue names the user's files: readable by the user alone.
  EXPECT_EQ(fs::status(queue_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(bad_file()));
  EXPECT_TRUE(log.lines().empty());
  // On an empty queue the first id is 1.
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {file_at("a")}, std::nullopt), 1u);
  EXPECT_EQ(q->items()[0].id, 1u);
}

TEST_F(SendQueueTest, UnreadableFileIsKeptAsBadAndReplacedByAnEmptyQueue) {
  for (std::string content : {"{}", "garbage", "[{\"id\":1"}) {
    SCOPED_TRACE(content);
    // Removed so that each round's check sees that round's content, not the previous one's.
    fs::remove(bad_file());
    write_file(queue_file(), content);
    auto q = load();
    EXPECT_TRUE(q->items().empty());
    EXPECT_EQ(read_file(queue_file()), "[]");
    EXPECT_EQ(read_file(bad_file()), content);
  }
}

// A FIFO where the queue file goes would hold the start until a writer came:
// it is a damaged file, kept aside with one log line.
TEST_F(SendQueueTest, AFifoInTheQueuesPlaceIsKeptAsBadWithoutWaiting) {
  // A FIFO sits where the queue file should be.
  ASSERT_TRUE(test::make_fifo(queue_file()));
  std::shared_ptr<SendQueue> q;
  // The load must come back on its own, with nothing ever writing to the FIFO.
  EXPECT_TRUE(test::returns_by_itself(queue_file(), [&] { q = load(); }));
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->items().empty());
  EXPECT_EQ(read_file(queue_file()), "[]");
  // symlink_status looks at the moved entry itself, showing the pipe was renamed aside and not
  // read.
  EXPECT_EQ(fs::symlink_status(bad_file()).type(), fs::file_type::fifo);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[send] kept the unreadable queue file as " + bad_file().string()});
}

// Every entry comes back as queued with no transfer, in file order (3, 9, 4) rather than id order.
// The next id is the largest plus one: 9 + 1 = 10.
TEST_F(SendQueueTest, RestartRequeuesEverythingKeepsOrderAndContinuesIds) {
  std::string a = file_at("a"), b = file_at("b"), c = file_at("c");
  write_file(queue_file(), "[" + pending_json(3, a) + "," +
                               pending_json(9, b, "sending", ",\"transfer\":\"t1\"") + "," +
                               pending_json(4, c, "missing") + "]");
  auto q = load();
  auto items = q->items();
  EXPECT_EQ(ids_of(items), (std::vector<std::uint64_t>{3, 9, 4}));
  for (const auto& p : items) {
    EXPECT_EQ(p.status, "queued");
    EXPECT_FALSE(p.transfer);
  }
  // The loaded state is written back at once.
  EXPECT_EQ(read_file(queue_file()), send_queue_to_text(items));
  EXPECT_FALSE(fs::exists(bad_file()));
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {file_at("d")}, std::nullopt), 1u);
  EXPECT_EQ(q->items().back().id, 10u);
}

// A missing path, a directory and a link (even one to a regular file) are all dropped, and the
// file is rewritten with only the entries that remain.
TEST_F(SendQueueTest, EntriesWhoseFileIsNotARegularFileAreDropped) {
  std::string kept = file_at("kept");
  std::string gone = (tmp / "gone").string();
  fs::create_directory(tmp / "folder");
  std::string target = file_at("target");
  fs::create_symlink(target, tmp / "link");
  write_file(queue_file(), "[" + pending_json(1, gone) + "," + pending_json(2, kept) + "," +
                               pending_json(3, (tmp / "folder").string()) + "," +
                               pending_json(4, (tmp / "link").string()) + "]");
  auto q = load();
  EXPECT_EQ(ids_of(q->items()), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ids_of(decode_send_queue(read_file(queue_file())).items), (std::vector<std::uint64_t>{2}));
  // The next id follows the largest entry that remains.
  enqueue_send(*q, {{"p1", "Phone"}}, {file_at("new")}, std::nullopt);
  // Ids 3 and 4 were dropped, so the next id is 2 + 1 = 3.
  EXPECT_EQ(q->items().back().id, 3u);
}

// The entry whose id is text is skipped. Its message names entry 1 (counting from zero), and the
// untouched original is kept as the bad file.
TEST_F(SendQueueTest, DamagedEntryIsSkippedWithOneLogLineAndTheOriginalKept) {
  std::string a = file_at("a"), b = file_at("b");
  std::string original = "[" + pending_json(1, a) + ",{\"id\":\"two\"}," + pending_json(3, b) + "]";
  write_file(queue_file(), original);
  auto q = load();
  EXPECT_EQ(ids_of(q->items()), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(read_file(bad_file()), original);
  auto lines = log.lines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[send] skipped a damaged queue entry: entry 1: "); }),
            1);
}

// ---------------------------------------------------------------- adding

TEST_F(SendQueueTest, EnqueueAddsOnePerDeviceAndPathAndSkipsDuplicates) {
  auto q = load();
  std::string a = file_at("a"), b = file_at("b");
  // Entries go device by device, then path by path. The repeated a counts once, so 2 devices × 2
  // distinct paths = 4.
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}, {"p2", "Tablet"}}, {a, b, a}, std::string("Zelto")), 4u);
  auto items = q->items();
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& p : items) {
    order.emplace_back(p.peer, p.path);
    EXPECT_EQ(p.status, "queued");
    EXPECT_EQ(p.album, std::optional<std::string>("Zelto"));
    EXPECT_EQ(p.created_ms, 1'700'000'000'123u);
    EXPECT_FALSE(p.transfer);
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{{"p1", a}, {"p1", b}, {"p2", a}, {"p2", b}}));
  EXPECT_EQ(items[0].peer_name, "Phone");
  EXPECT_EQ(items[2].peer_name, "Tablet");
  EXPECT_EQ(ids_of(items), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(decode_send_queue(read_file(queue_file())).items, items);

  // The same file for the same device again, whatever the entry's state, adds nothing.
  q->state.with([](QueueState& s) { s.items[0].status = "missing"; });
  // Removing the file shows whether this call saves anything.
  fs::remove(queue_file());
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {a, b}, std::nullopt), 0u);
  EXPECT_FALSE(fs::exists(queue_file())) << "nothing added, nothing saved";
  // Another peer is not a duplicate; its id continues at 4 + 1 = 5.
  EXPECT_EQ(enqueue_send(*q, {{"p3", "Other"}}, {a}, std::nullopt), 1u);
  EXPECT_EQ(q->items().back().id, 5u);
}

TEST_F(SendQueueTest, QueueKeepsTheNewest2000Entries) {
  auto q = load();
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) paths.push_back("/p/" + std::to_string(i));
  // Paths are not checked when adding, so names that do not exist are accepted.
  ASSERT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, paths, std::nullopt), 2000u);
  q->state.with([](QueueState& s) { s.items[1].status = "sending"; });
  // Adding 3 to a full queue drops the 3 oldest entries (ids 1 to 3), including the one marked
  // sending.
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {"/q/1", "/q/2", "/q/3"}, std::nullopt), 3u);
  auto items = q->items();
  ASSERT_EQ(items.size(), SEND_QUEUE_CAP);
  EXPECT_EQ(items.front().id, 4u);
  EXPECT_EQ(items.back().id, 2003u);
  EXPECT_EQ(decode_send_queue(read_file(queue_file())).items.size(), SEND_QUEUE_CAP);
  // A dropped path can be queued again.
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {"/p/0"}, std::nullopt), 1u);
}

TEST_F(SendQueueTest, SaveFailureIsDroppedAndTheQueueStaysInMemory) {
  write_file(tmp / "blocker", "");
  // The path lies under a regular file, so saving fails. The constructor takes the file path, the
  // starting entries, the next id and the options.
  auto q = std::make_shared<SendQueue>(tmp / "blocker" / SEND_QUEUE_FILE, std::vector<Pending>{}, 1,
                                       SendQueueOptions{log.sink(), clock});
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {"/a"}, std::nullopt), 1u);
  EXPECT_EQ(q->items().size(), 1u);
}

// ---------------------------------------------------------------- event transitions

class TransitionTest : public SendQueueTest {
 protected:
  // The queue built in SetUp: entries 1 and 2 belong to p1, entries 3 and 4 to p2, each pair
  // holding /a then /b.
  std::shared_ptr<SendQueue> q;
  void SetUp() override {
    q = load();
    enqueue_send(*q, {{"p1", "Phone"}, {"p2", "PC"}}, {"/a", "/b"}, std::nullopt);
    // p1: /a sending t1, /b sending t2; p2: /a sending (no id yet), /b queued.
    q->state.with([](QueueState& s) {
      s.items[0].status = "sending";
      s.items[0].transfer = "t1";
      s.items[1].status = "sending";
      s.items[1].transfer = "t2";
      s.items[2].status = "sending";
    });
    log.clear();
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : q->items()) out.push_back(p.status + (p.transfer ? ":" + *p.transfer : ""));
    return out;
  }
};

TEST_F(TransitionTest, DisconnectPutsThatDevicesSendingEntriesBack) {
  // Only p1's sending entries go back to queued with their transfer cleared. p2's sending entry
  // stays, the file is saved, and nothing is logged.
  requeue_sending(*q, "p1");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "queued", "sending", "queued"}));
  EXPECT_EQ(decode_send_queue(read_file(queue_file())).items, q->items());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TransitionTest, FileDoneRemovesTheEntryOfThatTransfer) {
  // The entry carrying t2 is removed and the delivery is logged with the given name.
  finish_queued_transfer(*q, "t2", "b");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1", "sending", "queued"}));
  EXPECT_EQ(decode_send_queue(read_file(queue_file())).items.size(), 3u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] queued file delivered: b"}));
  log.clear();
  // No entry carries t2 now: no line is logged and nothing is removed.
  finish_queued_transfer(*q, "t2", "b");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(q->items().size(), 3u);
}

TEST_F(TransitionTest, FileFailedPutsTheFirstEntryOfThatTransferBack) {
  q->state.with([](QueueState& s) { s.items[3].transfer = "t1"; s.items[3].status = "sending"; });
  // Two entries carry t1; only the first, entry 1, goes back to queued, while entry 4 keeps
  // sending:t1.
  retry_queued_transfer(*q, "t1", "a", "peer disconnected");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "sending:t2", "sending", "sending:t1"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] queued file failed, will retry: a: peer disconnected"}));
  log.clear();
  // An unknown transfer changes nothing and logs nothing.
  retry_queued_transfer(*q, "nope", "x", "y");
  EXPECT_TRUE(log.lines().empty());
}

// Entry 3 is sending but has no transfer id yet. A finish for t7 that arrives first is held back
// and applied when the id is stored, and the held outcome is then removed.
TEST_F(TransitionTest, AnEarlyFinishIsAppliedWhenTheTransferIdIsStored) {
  // p2's /a is between the offer and the stored id.
  finish_queued_transfer(*q, "t7", "a");
  EXPECT_TRUE(log.lines().empty());
  store_transfer_id(*q, 3, "t7");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1", "sending:t2", "queued"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] queued file delivered: a"}));
  EXPECT_EQ(decode_send_queue(read_file(queue_file())).items.size(), 3u);
  EXPECT_TRUE(q->state.with([](QueueState& s) { return s.early.empty(); }));
}

TEST_F(TransitionTest, AnEarlyFailureIsAppliedWhenTheTransferIdIsStored) {
  retry_queued_transfer(*q, "t7", "a", "refused");
  // The held failure puts entry 3 back to queued without a transfer.
  store_transfer_id(*q, 3, "t7");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1", "sending:t2", "queued", "queued"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] queued file failed, will retry: a: refused"}));
}

// Once entry 3 has its id, no entry is sending without one, so outcomes for unknown transfers are
// not held.
TEST_F(TransitionTest, OutcomesAreRememberedOnlyWhileAnOfferAwaitsItsId) {
  store_transfer_id(*q, 3, "t3");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1", "sending:t2", "sending:t3", "queued"}));
  // No entry waits for an id now: unrelated transfers are not remembered.
  finish_queued_transfer(*q, "incoming-1", "photo.jpg");
  retry_queued_transfer(*q, "incoming-2", "x", "y");
  EXPECT_TRUE(q->state.with([](QueueState& s) { return s.early.empty(); }));
}

TEST_F(TransitionTest, AnIdIsNotStoredOnAnEntryThatWasPutBackMeanwhile) {
  // Entry 3 is back to queued before its id arrives, so the id is not attached to it.
  requeue_sending(*q, "p2");
  store_transfer_id(*q, 3, "t3");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1", "sending:t2", "queued", "queued"}));
}

TEST_F(TransitionTest, EarlyOutcomesAreBounded) {
  // Every one of the 1000 outcomes arrives while entry 3 awaits its id, yet only EARLY_OUTCOME_CAP
  // are held.
  for (int i = 0; i < 1000; ++i) finish_queued_transfer(*q, "x" + std::to_string(i), "n");
  EXPECT_EQ(q->state.with([](QueueState& s) { return s.early.size(); }), EARLY_OUTCOME_CAP);
}

// ---------------------------------------------------------------- tooltip

TEST(TrayTooltip, TextsForPauseConnectionsAndWaitingFiles) {
  struct Case {
    bool paused;
    std::size_t connected, waiting;
    const char* text;
  } cases[] = {
      {true, 2, 5, "Zelto · 已暂停同步"},
      {false, 2, 0, "Zelto · 已连接 2 台设备"},
      {false, 1, 4, "Zelto · 已连接 1 台设备 · 4 个文件待发送"},
      {false, 0, 3, "Zelto · 等待手机连接 · 3 个文件排队"},
      {false, 0, 0, "Zelto · 等待手机连接"},
  };
  // Paused overrides every count. When connected, a non-zero waiting count is appended to the
  // device count; with no connection, the waiting count uses a different wording.
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip_text(c.paused, c.connected, c.waiting), c.text);
}

TEST_F(SendQueueTest, TooltipCountsLiveSessionsAndQueuedOrSendingEntries) {
  auto q = load();
  // Four entries, then one set to sending and one to missing.
  enqueue_send(*q, {{"p1", "Phone"}}, {"/a", "/b", "/c", "/d"}, std::nullopt);
  q->state.with([](QueueState& s) {
    s.items[1].status = "sending";
    s.items[3].status = "missing";
  });
  FakeQueueEngine engine;
  std::string shown;
  // Entries that are queued or sending count: 4 - 1 missing = 3. The callback receives the same
  // text that is returned.
  EXPECT_EQ(refresh_tray_tooltip(*q, engine, false, [&](const std::string& t) { shown = t; }),
            "Zelto · 等待手机连接 · 3 个文件排队");
  EXPECT_EQ(shown, "Zelto · 等待手机连接 · 3 个文件排队");
  engine.connect("p1");
  engine.connect("p2");
  // Two connected sessions switch the text to the connected form with the same count of 3.
  EXPECT_EQ(refresh_tray_tooltip(*q, engine, false), "Zelto · 已连接 2 台设备 · 3 个文件待发送");
}
