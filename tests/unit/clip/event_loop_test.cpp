// The one reader of the engine's events: clips applied in order, snippet
// records handed on in order, both per sending device and without holding up
// other devices, every other event handed on in order, and a failing handler
// that does not end the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/clip/flow.hpp"
#include "core/rt/spawn.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/unit/clip/clip_fixture.hpp"

using namespace zelto;
using namespace zelto::clip;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Runs sync_event_loop on the fixture's runtime; the future is ready once it ended.
std::future<void> start_loop(rt::Runtime& runtime, rt::EventQueue<Event> events, std::shared_ptr<ClipSync> clip,
                             EngineEventHandler handler) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  auto loop = [](rt::EventQueue<Event> q, std::shared_ptr<ClipSync> c, EngineEventHandler h,
                 std::shared_ptr<std::promise<void>> d) -> net::awaitable<void> {
    co_await sync_event_loop(std::move(q), std::move(c), std::move(h));
    d->set_value();
  };
  rt::spawn(runtime.executor(), loop(std::move(events), std::move(clip), std::move(handler), done), "test loop");
  return ended;
}

const Snippet SNIPPET{"s1", "t", "x", false, 1, 1, 1, false, std::nullopt};

}  // namespace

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
    if (std::holds_alternative<ev::PairFailed>(e)) throw Error("handler failure");
  };
  std::vector<std::string> panics;
  rt::PanicReporter previous = rt::set_panic_reporter([&](std::string_view line) {
    std::lock_guard lock(m);
    panics.emplace_back(line);
  });
  auto ended = start_loop(runtime, events, clip, handler);

  events.push(ev::PeerConnected{"p1", "Pixel", "127.0.0.1"});
  events.push(ev::Clip{ClipContent::from_text("first"), "p1"});
  events.push(ev::PairFailed{"boom"});
  events.push(ev::Clip{ClipContent::from_text("second"), "p1"});
  events.push(ev::SnippetSync{SNIPPET, "pc"});
  events.push(ev::PeerDisconnected{"p1"});
  events.close();
  // The loop ends once the clips and snippets it took are done too.
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  rt::set_panic_reporter(previous);

  // Clips and snippet records go their own way (lanes of their senders):
  // the rest keeps its order.
  std::vector<std::string> in_order;
  for (const auto& s : seen)
    if (s != "SnippetSync") in_order.push_back(s);
  EXPECT_EQ(in_order, (std::vector<std::string>{"peerConnected", "pairFailed", "peerDisconnected"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "SnippetSync"), 1);
  EXPECT_EQ(fake->writes().size(), 2u);
  EXPECT_EQ(texts(history_snapshot(*clip)), (std::vector<std::string>{"second", "first"}));
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("handler failure"), std::string::npos);
  runtime.stop();
  runtime.join();
}

TEST_F(ClipTest, ADeviceBusyWithSnippetsHoldsUpNobodyElse) {
  runtime.start();
  auto clip = open();
  auto fake = platform::FakeClipboard::create();
  clip->clipboard.set(fake->handle());

  // The merge of the first snippet from "pc" lasts until the phone's text is
  // on the clipboard and the record of "pc2" was handled (or 30 s): handled
  // one after another, neither would be.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool others_went_first = false;
  auto handler = [&](const Event& e) {
    std::unique_lock lock(m);
    if (auto* sync = std::get_if<ev::SnippetSync>(&e); sync && sync->snippet.id == "slow") {
      others_went_first = cv.wait_for(lock, 30s, [&] {
        return fake->writes().size() == 1 && std::find(seen.begin(), seen.end(), "SnippetSync s2") != seen.end();
      });
    }
    seen.push_back(std::string(event_type(e)) + (std::holds_alternative<ev::SnippetSync>(e)
                                                     ? " " + std::get<ev::SnippetSync>(e).snippet.id
                                                     : ""));
    cv.notify_all();
  };
  rt::EventQueue<Event> events;
  auto ended = start_loop(runtime, events, clip, handler);
  Snippet slow = SNIPPET;
  slow.id = "slow";
  events.push(ev::SnippetSync{slow, "pc"});
  events.push(ev::SnippetSync{SNIPPET, "pc"});
  Snippet other = SNIPPET;
  other.id = "s2";
  events.push(ev::SnippetSync{other, "pc2"});
  events.push(ev::Clip{ClipContent::from_text("from the phone"), "phone"});
  events.push(ev::PeerDisconnected{"other"});
  // The clipboard write is seen by polling: wake the waiting merge now and then.
  std::atomic<bool> stop_poking{false};
  std::thread poker([&] {
    while (!stop_poking) {
      cv.notify_all();
      std::this_thread::sleep_for(10ms);
    }
  });
  events.close();
  const bool ended_in_time = ended.wait_for(60s) == std::future_status::ready;
  stop_poking = true;
  poker.join();
  ASSERT_TRUE(ended_in_time);
  EXPECT_TRUE(others_went_first);
  ASSERT_EQ(fake->writes().size(), 1u);
  EXPECT_EQ(fake->writes()[0], ports::ClipWrite::from_text("from the phone"));
  // The sender's own records kept their order.
  EXPECT_EQ(seen.size(), 4u);
  std::erase(seen, "peerDisconnected");
  std::erase(seen, "SnippetSync s2");
  EXPECT_EQ(seen, (std::vector<std::string>{"SnippetSync slow", "SnippetSync s1"}));
  runtime.stop();
  runtime.join();
}
