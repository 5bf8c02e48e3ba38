// Draining the send queue through a scripted engine.
#include "core/files/send_queue_worker.hpp"

#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "tests/support/fake_queue_engine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

using namespace zelto;
using namespace zelto::files;
using namespace std::chrono_literals;
using zelto::test::FakeQueueEngine;
using zelto::test::LogLines;
using zelto::test::Offer;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

namespace {

// Members are built in declaration order, so tmp and log exist before q is loaded from them, and
// ctx and pool exist before pool_attached ties them together.
class DrainTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LogLines log;
  std::shared_ptr<FakeQueueEngine> engine = std::make_shared<FakeQueueEngine>();
  std::shared_ptr<SendQueue> q = load_send_queue(tmp.path(), {log.sink(), nullptr});
  net::io_context ctx;
  // The drain saves the queue on the blocking pool of its context.
  net::thread_pool pool{2};
  // The comma expression runs the attach call while the fixture is being built and always yields
  // true, so every test starts with the pool attached and needs no setup step.
  const bool pool_attached = (rt::detail::attach_blocking_pool(ctx, pool.get_executor()), true);

  // Writes a real file with distinct content into tmp and returns its native path, so that queued
  // entries point at something the drain can find on disk.
  std::string file_at(const std::string& name) {
    fs::path p = tmp / name;
    write_file(p, "content of " + name);
    return p.string();
  }

  // Runs one worker on ctx to the end, so the assertions that follow see the final queue and every
  // offer made. A nullopt peer drains every connected device, as the second test shows.
  void drain(std::optional<std::string> peer) {
    rt::testing::run_to_end(ctx, send_queue_worker(q, engine, std::move(peer)));
  }

  // Shows each entry as its status, with ":id" added when a transfer id is stored, for example
  // "sending:t1" or plain "queued".
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : q->items()) out.push_back(p.status + (p.transfer ? ":" + *p.transfer : ""));
    return out;
  }

  // Lists the offers in the order the engine received them, each as "peer path".
  std::vector<std::string> offered_paths() {
    std::vector<std::string> out;
    for (const auto& o : engine->offers()) out.push_back(o.peer + " " + o.path);
    return out;
  }

  // Read by the on_send script of one test through this, so it must be set before that test
  // drains.
  std::string a_path;

  // Decodes the queue file on disk, so a test can check that what was saved matches the in-memory
  // items.
  std::vector<Pending> saved() { return decode_send_queue(test::read_file(tmp / SEND_QUEUE_FILE)).items; }
};

}  // namespace

// Two of the three batches are for p1, so draining p1 offers a, b, then c from the third batch and
// skips the p2 entry. Ids t1..t3 follow the offer order, which leaves item 3 (p2's c) as plain
// "queued". Only the first batch carries the album, and no offer carries a dir.
TEST_F(DrainTest, OffersTheDevicesQueuedFilesInOrderAndStoresTheirTransfers) {
  std::string a = file_at("a.png"), b = file_at("b.txt"), c = file_at("c.txt");
  enqueue_send(*q, {{"p1", "Phone"}}, {a, b}, std::string("Zelto"));
  enqueue_send(*q, {{"p2", "PC"}}, {c}, std::nullopt);
  enqueue_send(*q, {{"p1", "Phone"}}, {c}, std::nullopt);
  engine->connect("p1");
  engine->connect("p2");
  // Clears the enqueue logs, so only the drain's own line is compared.
  log.clear();

  drain("p1");
  auto offers = engine->offers();
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_EQ(offered_paths(), (std::vector<std::string>{"p1 " + a, "p1 " + b, "p1 " + c}));
  EXPECT_EQ(offers[0].album, std::optional<std::string>("Zelto"));
  EXPECT_EQ(offers[2].album, std::nullopt);
  EXPECT_EQ(offers[0].dir, std::nullopt);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1", "sending:t2", "queued", "sending:t3"}));
  EXPECT_EQ(saved(), q->items());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] draining 3 queued file(s) for p1"}));

  // A second drain finds nothing left to claim.
  drain("p1");
  // All three entries are now "sending", so the second drain claims none and the count stays 3.
  EXPECT_EQ(engine->offers().size(), 3u);
}

// One file is queued for three devices, but only p2 and p1 are connected, in that order. p2 is
// offered first and gets t1, and p1 gets t2. Items keep their enqueue order, which gives
// "sending:t2", "sending:t1", and p3 stays "queued".
TEST_F(DrainTest, WithoutADeviceEveryConnectedDeviceIsDrained) {
  std::string a = file_at("a");
  enqueue_send(*q, {{"p1", "Phone"}, {"p2", "PC"}, {"p3", "Away"}}, {a}, std::nullopt);
  engine->connect("p2");
  engine->connect("p1");
  drain(std::nullopt);
  EXPECT_EQ(offered_paths(), (std::vector<std::string>{"p2 " + a, "p1 " + a}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t2", "sending:t1", "queued"}));
}

// p1 has an entry, but only p2 is connected, so nothing is offered and the entry stays queued.
TEST_F(DrainTest, ADeviceThatIsNotConnectedIsLeftAlone) {
  enqueue_send(*q, {{"p1", "Phone"}}, {file_at("a")}, std::nullopt);
  engine->connect("p2");
  drain("p1");
  EXPECT_TRUE(engine->offers().empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued"}));
}

// gone is deleted after it is queued, link.png is a symlink and dir is a folder. All three turn
// "missing" during the drain, and only kept is offered, as t1.
TEST_F(DrainTest, VanishedFilesAndLinksBecomeMissingAndAreNeverOffered) {
  std::string gone = file_at("gone"), kept = file_at("kept"), target = file_at("target");
  fs::create_symlink(target, tmp / "link.png");
  fs::create_directory(tmp / "dir");
  enqueue_send(*q, {{"p1", "Phone"}}, {gone, kept, (tmp / "link.png").string(), (tmp / "dir").string()},
               std::nullopt);
  fs::remove(gone);
  engine->connect("p1");
  drain("p1");
  EXPECT_EQ(offered_paths(), (std::vector<std::string>{"p1 " + kept}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"missing", "sending:t1", "missing", "missing"}));
  // A missing entry is not drained again and blocks the same path for that device.
  drain("p1");
  EXPECT_EQ(engine->offers().size(), 1u);
  write_file(gone, "back");
  // Zero entries are added, because the missing entry for the same path and device still exists.
  EXPECT_EQ(enqueue_send(*q, {{"p1", "Phone"}}, {gone}, std::nullopt), 0u);
  // Until the next start, which brings it back because the file is there again.
  auto reloaded = load_send_queue(tmp.path(), {log.sink(), nullptr});
  std::vector<std::string> paths;
  for (const auto& p : reloaded->items()) paths.push_back(p.path + " " + p.status);
  // After reloading, only gone and kept are listed, both "queued". kept drops its "sending" claim,
  // and the link and folder entries are not in the reloaded list.
  EXPECT_EQ(paths, (std::vector<std::string>{gone + " queued", kept + " queued"}));
}

// The script throws for a, so a keeps "queued" with no id while b still gets "tb". The error text
// is logged with the path.
TEST_F(DrainTest, AFailedOfferKeepsTheEntryQueuedAndTheRestAreStillTried) {
  std::string a = file_at("a"), b = file_at("b");
  enqueue_send(*q, {{"p1", "Phone"}}, {a, b}, std::nullopt);
  engine->connect("p1");
  engine->on_send = [](const Offer& o, std::size_t) -> std::string {
    if (o.path.ends_with("/a")) throw Error("peer not connected");
    return "tb";
  };
  log.clear();
  drain("p1");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "sending:tb"}));
  EXPECT_EQ(saved(), q->items());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] draining 2 queued file(s) for p1",
                                                   "[send] queued " + a + " still waiting: peer not connected"}));
  // The next drain offers it again.
  engine->on_send = nullptr;
  drain("p1");
  // a is offered again. Its default id is t3 because this is the engine's third offer overall,
  // counting the failed one.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t3", "sending:tb"}));
}

TEST_F(DrainTest, ADisconnectionMidTransferOffersTheFilesAgainOnReconnect) {
  std::string a = file_at("a"), b = file_at("b");
  enqueue_send(*q, {{"p1", "Phone"}}, {a, b}, std::nullopt);
  engine->connect("p1");
  drain("p1");
  // Finishing t1 removes a's entry, which leaves only b.
  finish_queued_transfer(*q, "t1", "a");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t2"}));

  engine->disconnect("p1");
  // Puts p1's "sending" entries back to "queued" and drops their ids, which is what lets b be
  // offered again.
  requeue_sending(*q, "p1");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued"}));
  drain("p1");
  EXPECT_EQ(engine->offers().size(), 2u) << "nothing goes out while the device is away";

  engine->connect("p1");
  drain("p1");
  EXPECT_EQ(offered_paths(), (std::vector<std::string>{"p1 " + a, "p1 " + b, "p1 " + b}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t3"}));
  // The stale outcome of the first offer of b changes nothing now.
  finish_queued_transfer(*q, "t2", "b");
  // b's entry now holds t3, so the stale t2 outcome does not match it and nothing changes.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t3"}));
}

// The script reports each outcome inside send_file, before the drain can store the id. a is
// finished and removed, and b is put back to queued for a retry. The drain must not then overwrite
// either of them with "sending".
TEST_F(DrainTest, AFileDeliveredBeforeItsIdIsStoredIsNeverOfferedAgain) {
  std::string a = file_at("a"), b = file_at("b");
  enqueue_send(*q, {{"p1", "Phone"}}, {a, b}, std::nullopt);
  engine->connect("p1");
  // The engine reports the outcome before send_file returns.
  engine->on_send = [this](const Offer& o, std::size_t i) {
    std::string id = "t" + std::to_string(i + 1);
    if (o.path == a_path) finish_queued_transfer(*q, id, "a");
    else retry_queued_transfer(*q, id, "b", "refused");
    return id;
  };
  // Set before the drain, because the script compares against it.
  a_path = a;
  log.clear();
  drain("p1");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued"}));
  EXPECT_EQ(q->items()[0].path, b);
  EXPECT_EQ(saved(), q->items());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] draining 2 queued file(s) for p1",
                                                   "[send] queued file delivered: a",
                                                   "[send] queued file failed, will retry: b: refused"}));
  engine->on_send = nullptr;
  drain("p1");
  // Only b is offered again. a was delivered, so it never comes back.
  EXPECT_EQ(offered_paths(), (std::vector<std::string>{"p1 " + a, "p1 " + b, "p1 " + b}));
}

// The 1 ms engine delay makes each send suspend, so the three drains interleave on ctx. Five
// entries must yield exactly five offers, with no duplicates, and every entry must end up with an
// id.
TEST_F(DrainTest, OverlappingDrainsOfferEachEntryOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(file_at("f" + std::to_string(i)));
  enqueue_send(*q, {{"p1", "Phone"}}, paths, std::nullopt);
  engine->connect("p1");
  engine->delay = 1ms;
  // Three drains at once, as start-up, a connection and a new file may start them.
  for (int i = 0; i < 3; ++i) spawn_drain(ctx.get_executor(), q, engine, i == 0 ? std::nullopt : std::optional<std::string>("p1"));
  ctx.run();
  auto offered = offered_paths();
  EXPECT_EQ(offered.size(), 5u);
  std::sort(offered.begin(), offered.end());
  // After sorting, std::unique returns end only when no two offers are equal.
  EXPECT_EQ(std::unique(offered.begin(), offered.end()), offered.end());
  for (const auto& p : q->items()) EXPECT_TRUE(p.transfer) << p.path;
}
