// The one reader of the engine's events: clips applied in order, every other
// event handed on in order, and a failing handler that does not end the loop.
#include <gtest/gtest.h>

#include <future>

#include "core/clip/flow.hpp"
#include "core/rt/spawn.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/unit/clip/clip_fixture.hpp"

using namespace zelto;
using namespace zelto::clip;
using namespace zelto::test;
using namespace std::chrono_literals;

TEST_F(ClipTest, SyncEventLoopAppliesClipsAndHandsOnTheRest) {
  runtime.start();
  auto clip = open();
  auto fake = platform::FakeClipboard::create();
  clip->clipboard.set(fake->handle());

  rt::EventQueue<Event> events;
  std::mutex m;
  std::vector<std::string> seen;
  auto handler = [&](const Event& e) {
    std::lock_guard lock(m);
    seen.push_back(std::string(event_type(e)));
    // Clips before this event were applied already.
    seen.push_back("writes=" + std::to_string(fake->writes().size()));
    if (std::holds_alternative<ev::PairFailed>(e)) throw Error("handler failure");
  };
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  auto loop = [](rt::EventQueue<Event> q, std::shared_ptr<ClipSync> c, EngineEventHandler h,
                 std::shared_ptr<std::promise<void>> d) -> net::awaitable<void> {
    co_await sync_event_loop(std::move(q), std::move(c), std::move(h));
    d->set_value();
  };
  std::vector<std::string> panics;
  rt::PanicReporter previous = rt::set_panic_reporter([&](std::string_view line) {
    std::lock_guard lock(m);
    panics.emplace_back(line);
  });
  rt::spawn(runtime.executor(), loop(events, clip, handler, done), "test loop");

  events.push(ev::PeerConnected{"p1", "Pixel", "127.0.0.1"});
  events.push(ev::Clip{ClipContent::from_text("first"), "p1"});
  events.push(ev::PairFailed{"boom"});
  events.push(ev::Clip{ClipContent::from_text("second"), "p1"});
  events.push(ev::PeerDisconnected{"p1"});
  events.close();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  rt::set_panic_reporter(previous);

  EXPECT_EQ(seen, (std::vector<std::string>{"peerConnected", "writes=0", "pairFailed", "writes=1", "peerDisconnected",
                                            "writes=2"}));
  EXPECT_EQ(texts(history_snapshot(*clip)), (std::vector<std::string>{"second", "first"}));
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("handler failure"), std::string::npos);
  runtime.stop();
  runtime.join();
}
