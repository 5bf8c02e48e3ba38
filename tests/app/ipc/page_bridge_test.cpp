// Frames between pages and the program: calls from a window's page reach the
// dispatcher and their answers go back to that page; events reach every page
// in order, the file manager's queue only its own window.
#include <gtest/gtest.h>

#include "app/ipc/bridge_frames.hpp"
#include "app/ipc/page_bridge.hpp"
#include "core/rt/runtime.hpp"
#include "platform/fake/desktop.hpp"

using namespace zelto;
using namespace zelto::app;
using namespace std::chrono_literals;

namespace {

// Each test gets a started runtime and two fake windows, "main" and "files". The frame handler is
// installed after the windows exist, and it is the only path by which a window's page frames reach
// the bridge, tagged with that window's label.
struct BridgeTest : ::testing::Test {
  void SetUp() override {
    runtime.start();
    for (const char* label : {"main", "files"}) {
      platform::WindowSpec spec;
      spec.label = label;
      // The test expects create to give back a false value when it succeeds, so any error stops
      // the setup here.
      ASSERT_FALSE(fake.windows->create(spec));
    }
    platform::WindowShell::Handlers h;
    // The lambda reads the bridge member when a frame arrives. That member is already built in the
    // fixture's constructor, before SetUp runs.
    h.on_frame = [this](const std::string& label, const std::string& frame) { bridge->on_window_frame(label, frame); };
    fake.windows->set_handlers(h);
  }
  // Parses every frame the fake shell has sent to `label`, in the order frames() keeps them. Each
  // call reads the full record again, so a later call also sees frames sent since the last one.
  std::vector<json::Value> frames_of(const std::string& label) {
    std::vector<json::Value> out;
    for (auto& [l, f] : fake.windows->frames())
      if (l == label) out.push_back(json::parse(f));
    return out;
  }

  // The members are built in the order they are declared. The dispatcher uses fake.ui and the
  // runtime's executor, and the bridge uses the dispatcher, so moving these fields would hand a
  // constructor an unbuilt member.
  platform::fake::FakeDesktop fake = platform::fake::make_fake_desktop();
  rt::Runtime runtime;
  std::shared_ptr<ipc::Dispatcher> dispatcher = std::make_shared<ipc::Dispatcher>(fake.ui, runtime.executor());
  std::shared_ptr<PageBridge> bridge = std::make_shared<PageBridge>(fake.ui, fake.windows, dispatcher);
};

}  // namespace

TEST(BridgeFrames, ParseAndFormat) {
  // Call arguments come out as a variant: a JSON value under "args", or raw bytes under "bytes".
  auto invoke = std::get<InvokeFrame>(parse_page_frame(R"({"k":"invoke","id":7,"cmd":"unpair","args":{"id":"x"}})"));
  EXPECT_EQ(invoke.id, 7u);
  EXPECT_EQ(invoke.command, "unpair");
  EXPECT_EQ(std::get<json::Value>(invoke.args), (json::Value{{"id", "x"}}));
  // "bytes" holds base64. "AAEC" is the sextets 0, 0, 1, 2, which regroup into the three bytes
  // 0x00, 0x01, 0x02.
  auto bytes = std::get<InvokeFrame>(parse_page_frame(R"({"k":"invoke","id":8,"cmd":"x","bytes":"AAEC"})"));
  EXPECT_EQ(std::get<ipc::Bytes>(bytes.args), (ipc::Bytes{0, 1, 2}));
  auto no_args = std::get<InvokeFrame>(parse_page_frame(R"({"k":"invoke","id":9,"cmd":"get_state"})"));
  // A call without "args" gets an empty object, not null.
  EXPECT_EQ(std::get<json::Value>(no_args.args), json::Value::object());
  EXPECT_EQ(std::get<WindowFrame>(parse_page_frame(R"({"k":"window","op":"close"})")).op, "close");

  // `id` is the reply's id as JSON text. nullopt means the parser recovers no id, so no reply can
  // be sent.
  struct Bad {
    std::string text;
    std::optional<std::string> id;  // as the answer carries it
  };
  // Arrays nested 200 deep, which the reader refuses. The cases expect the id to be found whether
  // it comes before or after them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Bad bads[] = {
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"k":"invoke","cmd":"x"})", std::nullopt},
      {R"({"k":"invoke","id":3})", "3"},
      {R"({"k":"invoke","id":4,"cmd":"x","bytes":"!!"})", "4"},
      {R"({"k":"invoke","id":5,"cmd":"x","k":"window"})", "5"},  // a doubled kind: still a call to answer
      // Arguments the reader refuses, the id before or after them.
      {R"({"k":"invoke","id":6,"cmd":"x","args":{"n":1e400}})", "6"},
      {R"({"k":"invoke","cmd":"x","args":{"n":1e400},"id":7})", "7"},
      {R"({"k":"invoke","id":8,"cmd":"x","args":)" + deep + "}", "8"},
      {R"({"args":)" + deep + R"(,"k":"invoke","id":9,"cmd":"x"})", "9"},
      {R"({"k":"invoke","id":10,"cmd":"x","args":{"s":"\ud800"}} trailing)", "10"},
      {R"({"k":"invoke","id":11,"cmd":"x","args":{)", "11"},  // cut off after the id
      {"{\"k\":\"invoke\",\"id\":12,\"cmd\":\"x\",\"args\":{\"t\":\"\xff\"}}", "12"},
      // Ids the bridge never makes, answered as written.
      {R"({"k":"invoke","id":-1,"cmd":"x"})", "-1"},
      {R"({"k":"invoke","id":18446744073709551616,"cmd":"x"})", "18446744073709551616"},
      {R"({"k":"invoke","id":1.5e3,"cmd":"x"})", "1.5e3"},
      {R"({"k":"invoke","id":"a\u0062","cmd":"x"})", R"("ab")"},
      {R"({"k":"invoke","\u0069d":13,"cmd":"x","args":[1e999]})", "13"},
      // Unknown or missing kinds.
      {R"({"k":"sing","id":14})", "14"},
      {R"({"id":15})", "15"},
      {R"({"k":"window","id":16})", "16"},
      // No id to read.
      {R"({"k":"invoke","id":null,"cmd":"x"})", std::nullopt},
      {R"({"k":"invoke","id":[1],"cmd":"x"})", std::nullopt},
      {R"({"k":"invoke","id":01,"cmd":"x"})", std::nullopt},
      {R"({"k":"invoke","id":7,"id":8,"cmd":"x","args":{"n":1e400}})", std::nullopt},  // which call?
      {R"({"k":"invoke","id":9)", std::nullopt},  // 9 or 90?
      {R"({"k":"invoke","cmd":"x","args":{"a":1e400})", std::nullopt},
      {R"({"k":"invoke","args":{"a":"unterminated},"id":17})", std::nullopt},
      {R"({"k":"invoke","cmd":"x","args":{"id":18}})", std::nullopt},  // not at the top level
  };
  // Every entry must parse to a BadFrame carrying exactly the expected id, or no id at all.
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.text.substr(0, 80));
    PageFrame parsed = parse_page_frame(b.text);
    ASSERT_TRUE(std::holds_alternative<BadFrame>(parsed));
    const BadFrame& bad = std::get<BadFrame>(parsed);
    EXPECT_EQ(bad.id, b.id);
    if (bad.id) {
      // The answer is JSON a page reads, with the id as sent.
      json::Value reply = json::Value::parse(bad_frame_reply(bad));
      EXPECT_EQ(reply["k"], "reply");
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["id"], json::Value::parse(*b.id));
      // rfind with start 0 only matches at position 0, so this checks that the error begins with
      // the "bad frame: " prefix.
      EXPECT_EQ(reply["error"].get<std::string>().rfind("bad frame: ", 0), 0u) << reply.dump();
    }
  }
  // These frames are compared as exact text. The keys come out in alphabetical order
  // (error/id/k/ok/value), and the non-ASCII text in the next check stays as raw UTF-8.
  EXPECT_EQ(reply_frame(7, ipc::Outcome(json::Value{{"a", 1}})), R"({"id":7,"k":"reply","ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_frame(8, ipc::Outcome::error("没有")), R"({"error":"没有","id":8,"k":"reply","ok":false})");
  EXPECT_EQ(event_frame("toast", json::Value{{"text", "hi"}}), R"({"event":"toast","k":"event","payload":{"text":"hi"}})");
}

TEST_F(BridgeTest, AWindowsCallIsAnsweredToThatWindow) {
  // The handler returns the caller's label joined to its argument, so "files:p1" proves the call
  // was credited to the window that sent it.
  dispatcher->sync("unpair", [](const ipc::Caller& c, std::string id) { return c.label + ":" + id; });
  fake.windows->page_sends("files", R"({"k":"invoke","id":41,"cmd":"unpair","args":{"id":"p1"}})");
  fake.windows->page_sends("files", R"({"k":"invoke","id":42,"cmd":"nope"})");
  fake.windows->page_sends("files", R"({"k":"invoke","id":43})");
  // Of the five frames, four carry an id, so exactly four replies are expected. Id 42 names an
  // unknown command, 43 has no command, and 44 has arguments the reader refuses.
  fake.windows->page_sends("files", R"({"k":"invoke")");  // no id: nothing to answer
  fake.windows->page_sends("files", R"({"k":"invoke","id":44,"cmd":"unpair","args":{"id":"p1","n":1e400}})");
  // Replies are delivered through the UI queue, so nothing reaches a window until it is drained.
  fake.ui->drain();
  auto frames = frames_of("files");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], json::parse(R"({"k":"reply","id":41,"ok":true,"value":"files:p1"})"));
  EXPECT_EQ(frames[1], json::parse(R"({"k":"reply","id":42,"ok":false,"error":"Command nope not found"})"));
  EXPECT_EQ(frames[2]["ok"], false);
  EXPECT_EQ(frames[3]["id"], 44);
  EXPECT_EQ(frames[3]["ok"], false);
  EXPECT_TRUE(frames_of("main").empty());
}

TEST_F(BridgeTest, AWindowGoneBeforeItsAsyncAnswerDropsTheAnswer) {
  std::atomic<bool> release{false};
  // The handler spins until `release` is set, so its answer cannot exist before the window is
  // destroyed. That fixes the order this test needs.
  dispatcher->outside("local_list", rt::Place{"folder:/", "/"}, [&](std::string) {
    while (!release) std::this_thread::sleep_for(1ms);
    return json::Value{{"entries", json::Value::array()}};
  });
  fake.windows->page_sends("files", R"({"k":"invoke","id":1,"cmd":"local_list","args":{"path":"/"}})");
  ASSERT_TRUE(fake.windows->destroy("files"));
  release = true;
  // The answer arrives through the UI queue and finds no window.
  fake.ui->drain_until([] { return false; }, 200ms);
  EXPECT_TRUE(frames_of("files").empty());
}

TEST_F(BridgeTest, EventsReachEveryPageInOrderAndQueueOnlyTheFileManager) {
  std::vector<std::string> host_main, host_files;
  // The host page callbacks are guarded by this mutex, because the test does not assume which
  // thread they run on.
  std::mutex m;
  bridge->attach_page("main", [&](std::string f) {
    std::lock_guard lock(m);
    host_main.push_back(f);
  });
  std::uint64_t files_page = bridge->attach_page("files", [&](std::string f) {
    std::lock_guard lock(m);
    host_files.push_back(f);
  });
  // All 50 "state" events come from one thread and must arrive as 0..49. The join puts "queue" and
  // "setup" after them.
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) bridge->emit("state", json::Value{{"n", i}});
  });
  worker.join();
  bridge->emit("queue", json::Value::array());
  bridge->emit_to("main", "setup", json::Value{{"stage", "done"}});
  fake.ui->drain();

  for (const char* label : {"main", "files"}) {
    auto frames = frames_of(label);
    // "main" gets the 50 states plus "setup", and "files" gets the 50 states plus "queue", so each
    // ends with its own last event.
    ASSERT_GE(frames.size(), 51u) << label;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(frames[i]["payload"]["n"], i);
  }
  EXPECT_EQ(frames_of("main").back()["event"], "setup");
  EXPECT_EQ(frames_of("files").back()["event"], "queue");
  {
    std::lock_guard lock(m);
    ASSERT_EQ(host_main.size(), 51u);
    ASSERT_EQ(host_files.size(), 51u);
    EXPECT_EQ(json::parse(host_files.back())["event"], "queue");
    EXPECT_EQ(json::parse(host_main.back())["event"], "setup");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(json::parse(host_main[i])["payload"]["n"], i);
  }

  // After detaching, the files host page gets nothing more. The main page gets the new event as
  // its 52nd.
  bridge->detach_page(files_page);
  bridge->emit("state", json::Value::object());
  fake.ui->drain();
  std::lock_guard lock(m);
  EXPECT_EQ(host_files.size(), 51u);
  EXPECT_EQ(host_main.size(), 52u);
}

TEST_F(BridgeTest, PageHostPagesCallWithTheirLabel) {
  dispatcher->sync("unpair", [](const ipc::Caller& c, std::string id) { return c.label + ":" + id; });
  std::vector<std::string> got;
  // A host page has no window. Its label comes from attach_page, and its replies go back through
  // its callback.
  std::uint64_t page = bridge->attach_page("quick", [&](std::string f) { got.push_back(f); });
  bridge->on_page_frame(page, R"({"k":"invoke","id":5,"cmd":"unpair","args":{"id":"z"}})");
  bridge->on_page_frame(page, R"({"k":"window","op":"close"})");  // no window to act on
  fake.ui->drain();
  ASSERT_EQ(got.size(), 1u);
  // The reply's value "quick:z" shows the call ran with the label given at attach time. The window
  // close frame produced no output.
  EXPECT_EQ(json::parse(got[0]), json::parse(R"({"k":"reply","id":5,"ok":true,"value":"quick:z"})"));
}
