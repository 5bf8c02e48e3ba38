// queue_send's counts and its one error, and the phones a --send may target.
#include <gtest/gtest.h>

#include "app/files/send_files.hpp"
#include "core/rt/runtime.hpp"
#include "core/util/error.hpp"
#include "tests/support/fake_queue_engine.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Builds a Peer whose name is "name-" plus its id, with app and alias absent unless given, so the
// launch test can tell an empty alias from a missing one.
Peer peer(const char* id, const char* platform, std::optional<std::string> app = std::nullopt,
          std::optional<std::string> alias = std::nullopt) {
  Peer p;
  p.id = id;
  p.name = std::string("name-") + id;
  p.platform = platform;
  p.alias = std::move(alias);
  p.app = std::move(app);
  return p;
}

// Each test gets its own temp folder, fake engine and send queue loaded from the "data" folder
// under it; SetUp starts the runtime so queue_send's executor runs before any send.
struct SendTest : ::testing::Test {
  void SetUp() override { runtime.start(); }
  TempDir t;
  rt::Runtime runtime;
  std::shared_ptr<FakeQueueEngine> engine = std::make_shared<FakeQueueEngine>();
  std::shared_ptr<files::SendQueue> queue =
      files::load_send_queue(t / "data", files::SendQueueOptions{[](std::string_view) {}, nullptr});
  app::SendCounts send(const std::vector<files::Target>& targets, const std::vector<std::string>& paths) {
    return app::queue_send(runtime.executor(), queue, engine, targets, paths, std::nullopt);
  }
};

}  // namespace

TEST_F(SendTest, CountsSentForConnectedTargetsAndQueuedOtherwise) {
  write_file(t / "a", "a");
  write_file(t / "b", "b");
  const std::vector<std::string> two = {(t / "a").string(), (t / "b").string()};
  engine->connect("p1");
  engine->connect("p2");
  // Two files to each of two connected targets count as four sends and none queued.
  app::SendCounts both = send({{"p1", "one"}, {"p2", "two"}}, two);
  EXPECT_EQ(both.sent, 4u);
  EXPECT_EQ(both.queued, 0u);
  // The drains offer every file to both.
  for (int i = 0; i < 500 && engine->offers().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  // The drains offer asynchronously, so the loop above polls up to 5 s (500 × 10 ms) for the four
  // offers.
  EXPECT_EQ(engine->offers().size(), 4u);

  // p3 was never connected, so both files are queued rather than sent.
  app::SendCounts offline = send({{"p3", "three"}}, two);
  EXPECT_EQ(offline.sent, 0u);
  EXPECT_EQ(offline.queued, 2u);
  // Already queued for an offline device: nothing new, nothing sent.
  try {
    send({{"p3", "three"}}, two);
    ADD_FAILURE() << "nothing was queued, yet no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "文件没有加入发送队列");
  }
  // An empty path list is refused with the same Error type.
  EXPECT_THROW(send({{"p3", "three"}}, {}), Error);
}

TEST_F(SendTest, PhonesForALaunchAreAndroidWithoutApp) {
  engine->add_peer(peer("phone", "android", std::nullopt, "我的手机"));
  engine->add_peer(peer("pc", "windows"));
  engine->add_peer(peer("browser", "android", "quillfen"));
  engine->add_peer(peer("other", "android", std::nullopt, ""));
  engine->connect("pc");
  engine->connect("browser");
  // With true, only connected peers count: pc is not android and browser has an app, so none
  // qualify.
  EXPECT_TRUE(app::android_peers(*engine, true).empty());
  // With false, both unconnected phones come back; the label is the alias, or the name when the
  // alias is empty, as for "other".
  EXPECT_EQ(app::android_peers(*engine, false),
            (std::vector<files::Target>{{"phone", "我的手机"}, {"other", "name-other"}}));
  engine->connect("other");
  EXPECT_EQ(app::android_peers(*engine, true), (std::vector<files::Target>{{"other", "name-other"}}));
}
