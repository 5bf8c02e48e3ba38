// The push channel against the relay stand-in (which checks the auth frame's
// signature itself), with short timings.
#include "core/cloud/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/cloud/commands.hpp"
#include "core/cloud/status.hpp"
#include "core/crypto/base64.hpp"
#include "tests/loopback/cloud/cloud_node.hpp"

using namespace zelto;
using namespace zelto::cloud;
using namespace zelto::test;
using Json = nlohmann::json;

namespace {

class RelayTest : public CloudTest {
 public:
  // Destroying the node at the end of each test stops its loop and leaves no node for the next
  // test, whether the test built it through start() or directly.
  void TearDown() override { node_.reset(); }

  // A bound, switched-on PC whose loop is started.
  CloudNode& start(const std::function<void(CloudTimings&)>& tune = {}, const std::string& device = "dev_test") {
    // Any earlier node_ is replaced. The node's LAN id is "aaaa000000000001", and `tune` is handed
    // to the node so a test can shorten or cap its CloudTimings before the loop starts.
    node_ = std::make_unique<CloudNode>(relay(), node_config("aaaa000000000001", "测试电脑"), tune);
    // The device id given here is what the loop puts in the connect target and the auth frame. The
    // auth test checks both as "dev_test", and the percent-encoding test uses "dev a/b?c".
    node_->bind(relay(), device, SEED_A);
    // The loop starts only after binding, so its first connect already has a device and seed to
    // authenticate with.
    start_relay_loop(node_->cloud);
    return *node_;
  }
  CloudNode& node() { return *node_; }

  // Collects every frame the relay received on any connection, in logged order, from each
  // "ws-frame" entry's parsed "frame" field. The raw text sits in the entry's "text" field.
  std::vector<Json> frames() {
    std::vector<Json> out;
    for (const Json& e : relay().entries("ws-frame")) out.push_back(e["frame"]);
    return out;
  }
  std::size_t count(const std::string& kind) { return relay().entries(kind).size(); }
  // Matches only an ack that is exactly {"id": id, "t": "ack"}. An ack carrying extra fields or a
  // non-string id never counts.
  bool acked(const std::string& id) {
    for (const Json& f : frames())
      if (f == Json({{"id", id}, {"t", "ack"}})) return true;
    return false;
  }
  // Connected, and the page told so (the event follows the flag).
  bool wait_ready() {
    // Both conditions are needed: the connected flag can be set before the page event arrives. The
    // result of eventually is returned so callers can ASSERT on it.
    return eventually([&] {
      if (!RELAY_CONNECTED.load()) return false;
      for (const auto& [name, payload] : node().rec->events_copy())
        if (name == "cloud" && payload == Json({{"connected", true}})) return true;
      return false;
    });
  }
  // The frame is serialized here, so a test using send cannot send malformed JSON. For that, tests
  // post "text" directly.
  void send(const Json& frame) { relay().post("/ws/send", {{"text", frame.dump()}}); }
  // The bytes go base64-encoded under "raw_b64" and are written to the socket as they are. The
  // broken-message cases pass whole WebSocket frame headers this way.
  void send_raw(const std::string& bytes) {
    relay().post("/ws/send", {{"raw_b64", crypto::base64_encode(crypto::as_bytes(bytes))}});
  }
  // A routed text with a qid: once it is acknowledged, everything sent
  // before it on the same connection has been handled.
  void marker(const std::string& id) {
    // Relies on frames on one connection being handled in order. The marker's own text also
    // reaches the clipboard, which is why clip expectations end with the marker id.
    send({{"t", "route"}, {"qid", id}, {"frame", {{"t", "clip.text"}, {"text", id}}}});
    // ASSERT_TRUE here only returns from marker. The calling test goes on after a failed marker,
    // with the failure already recorded.
    ASSERT_TRUE(eventually([&] { return acked(id); })) << id;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : node().rec->events_copy()) out.push_back(name);
    return out;
  }

  std::unique_ptr<CloudNode> node_;
};

}  // namespace

TEST_F(RelayTest, AuthIsAcceptedThenAPingAndReadyFetchesTheInbox) {
  start();
  ASSERT_TRUE(wait_ready());
  auto opened = relay().entries("ws-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["target"], "/ws?device=dev_test");
  auto auths = relay().entries("ws-auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["verdict"], "ok");
  // Both the auth frame and the first ping must have arrived before the frames are indexed.
  ASSERT_TRUE(eventually([&] { return frames().size() >= 2; }));
  Json auth = frames()[0];
  EXPECT_EQ(auth["t"], "auth");
  EXPECT_EQ(auth["device"], "dev_test");
  EXPECT_TRUE(auth["ts"].is_string());
  EXPECT_EQ(auth["nonce"].get<std::string>().size(), 22u);
  EXPECT_EQ(auth["sig"].get<std::string>().size(), 88u);
  // Checks the raw text, not the parsed value, so the ping's exact serialization is pinned as
  // well.
  EXPECT_EQ(relay().entries("ws-frame")[1]["text"], R"({"t":"ping"})");

  EXPECT_TRUE(node().rec->has_log("[cloud] relay connected"));
  ASSERT_TRUE(eventually([&] { return !event_names().empty(); }));
  // The connected event is the first thing the page sees after the connection comes up.
  EXPECT_EQ(node().rec->events_copy()[0], std::make_pair(std::string("cloud"), Json({{"connected", true}})));
  // One inbox read for the ready, addressed by the LAN device id.
  ASSERT_TRUE(eventually([&] { return !relay().entries("http").empty(); }));
  auto http = relay().entries("http");
  // The inbox is read by the node's LAN id, not by the relay device id "dev_test".
  EXPECT_EQ(http[0]["target"], "/v1/snippet-envelopes?recipient=aaaa000000000001");
  EXPECT_EQ(http[0]["verdict"], "ok");
  EXPECT_EQ(cloud_status(*node().cloud)["connected"], true);
  // A clean connect leaves no last error.
  EXPECT_FALSE(RELAY_LAST_ERROR.copy().has_value());
}

TEST_F(RelayTest, PingsAndInboxReadsRepeatWhileConnected) {
  start([](CloudTimings& t) {
    t.ping_period = std::chrono::milliseconds(100);
    t.inbox_period = std::chrono::milliseconds(250);
  });
  ASSERT_TRUE(wait_ready());
  // With a 100 ms ping period, four pings arrive well within the wait. They prove pings repeat on
  // one connection rather than once per connect.
  EXPECT_TRUE(eventually([&] {
    std::size_t pings = 0;
    for (const Json& f : frames()) pings += f == Json({{"t", "ping"}});
    return pings >= 4;
  }));
  // The ready's read and at least two periodic ones.
  EXPECT_TRUE(eventually([&] { return relay().entries("http").size() >= 3; }));
  // Periodic pings and inbox reads never trigger a reconnect.
  EXPECT_EQ(count("ws-open"), 1u);
}

TEST_F(RelayTest, VerificationPushCopiesTheCodeToastsAndAcks) {
  start();
  ASSERT_TRUE(wait_ready());
  // Clearing the events means the indexes checked below count only what this push produced.
  node().rec->with([](Recorder& r) { r.events.clear(); return 0; });
  send({{"t", "push"}, {"qid", "Q"}, {"data", {{"category", "verification"}, {"app", "A"}, {"code", "C-123"}}}});
  ASSERT_TRUE(eventually([&] { return acked("Q"); }));
  // The ack and the toast are waited for separately because the ack can be logged before the toast
  // is shown.
  ASSERT_TRUE(eventually([&] { return !node().rec->with([](Recorder& r) { return r.toasts; }).empty(); }));
  EXPECT_EQ(node().rec->with([](Recorder& r) { return r.clips; }), std::vector<std::string>{"C-123"});
  auto toasts = node().rec->with([](Recorder& r) { return r.toasts; });
  ASSERT_EQ(toasts.size(), 1u);
  // The title is the app name followed by a fixed suffix for the verification category. With no
  // summary, the body falls back to "新通知".
  EXPECT_EQ(toasts[0].first, "A · 验证码");
  EXPECT_EQ(toasts[0].second, std::vector<std::string>{"新通知"});
  auto events = node().rec->events_copy();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("cloud-clip"), Json({{"text", "C-123"}})));
  EXPECT_EQ(events[1], std::make_pair(std::string("cloud"), Json({{"category", "verification"}, {"push", true}})));
  EXPECT_TRUE(node().rec->has_log("[cloud] push app=A category=verification"));
  EXPECT_TRUE(node().rec->has_log("[cloud] code copied to clipboard"));
  // A handled push records a sync time, which the notifications-off test expects to stay 0.
  EXPECT_GT(RELAY_LAST_SYNC.load(), 0);
  EXPECT_EQ(cloud_status(*node().cloud)["channel"], "cloud");
}

TEST_F(RelayTest, PushDefaultsAndSummary) {
  start();
  ASSERT_TRUE(wait_ready());
  // A non-string app falls back to the default title "通知", and the summary becomes the body. With
  // no category given, the log reads category=notification.
  send({{"t", "push"}, {"data", {{"summary", "明天开会"}, {"app", 5}}}});
  // Data that is not an object still produces a toast, with the default title and body.
  send({{"t", "push"}, {"data", "not an object"}});
  // Neither push has a qid, so no ack exists to wait on. The marker shows both have been handled.
  marker("M1");
  ASSERT_TRUE(eventually([&] { return node().rec->with([](Recorder& r) { return r.toasts.size(); }) == 2; }));
  auto toasts = node().rec->with([](Recorder& r) { return r.toasts; });
  EXPECT_EQ(toasts[0], std::make_pair(std::string("通知"), std::vector<std::string>{"明天开会"}));
  EXPECT_EQ(toasts[1], std::make_pair(std::string("通知"), std::vector<std::string>{"新通知"}));
  EXPECT_TRUE(node().rec->has_log("[cloud] push app=通知 category=notification"));
  // No code copied for a plain notification.
  EXPECT_EQ(node().rec->with([](Recorder& r) { return r.clips; }), std::vector<std::string>{"M1"});
}

TEST_F(RelayTest, NotificationsOffOnlyAcknowledges) {
  start();
  ASSERT_TRUE(wait_ready());
  // With cloud notifications off, a push is acknowledged but produces no clip, toast or event.
  node().set([](Settings& s) { s.cloud_notifications = false; });
  node().rec->with([](Recorder& r) { r.events.clear(); return 0; });
  send({{"t", "push"}, {"qid", "Q"}, {"data", {{"category", "verification"}, {"app", "A"}, {"code", "C"}}}});
  ASSERT_TRUE(eventually([&] { return acked("Q"); }));
  EXPECT_TRUE(node().rec->with([](Recorder& r) { return r.clips; }).empty());
  EXPECT_TRUE(node().rec->with([](Recorder& r) { return r.toasts; }).empty());
  EXPECT_TRUE(node().rec->events_copy().empty());
  // This check assumes every test starts with the sync time at 0, since the verification test sets
  // it.
  EXPECT_EQ(RELAY_LAST_SYNC.load(), 0);
}

TEST_F(RelayTest, RoutedTextReachesTheClipboardEvenWhenRepeated) {
  start();
  ASSERT_TRUE(wait_ready());
  node().rec->with([](Recorder& r) { r.events.clear(); return 0; });
  // Two identical routed texts are both delivered: nothing deduplicates them. Without a qid,
  // neither is acknowledged.
  for (int i = 0; i < 2; ++i) send({{"t", "route"}, {"frame", {{"t", "clip.text"}, {"text", "你好"}}}});
  marker("M");
  EXPECT_EQ(node().rec->with([](Recorder& r) { return r.clips; }), (std::vector<std::string>{"你好", "你好", "M"}));
  auto events = node().rec->events_copy();
  // Three events in all: one per routed text and one for the marker.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(std::string("cloud-clip"), Json({{"text", "你好"}})));
  EXPECT_EQ(events[1], events[0]);
}

TEST_F(RelayTest, FramesThatCannotBeHandledAreSkippedOnALiveConnection) {
  start();
  ASSERT_TRUE(wait_ready());
  node().rec->with([](Recorder& r) { r.events.clear(); return 0; });
  const std::vector<std::string> texts = {
      R"({"qid":"G1","t":"push")",                                   // not JSON: not even acknowledged
      R"([{"qid":"G2"}])", R"("G3")", "42", "null",                   // JSON but no object
      R"({"t":"route","qid":7,"frame":{"t":"clip.text","text":"x"}})",  // handled, but a qid that is not a
                                                                        // text is not acknowledged
      R"({"qid":"G4"})",                                              // no kind
      R"({"t":"nonsense","qid":"G5"})",                               // another kind
      R"({"t":"route","qid":"G6","frame":{"t":"clip.image","text":"img"}})",
      R"({"t":"route","qid":"G7","frame":{"t":"clip.text","text":42}})",
  };
  // Each text is posted verbatim, so malformed JSON reaches the socket unchanged.
  for (const std::string& t : texts) relay().post("/ws/send", {{"text", t}});
  // A binary message is not for the program, even holding a valid frame.
  std::string binary = R"({"t":"route","qid":"G8","frame":{"t":"clip.text","text":"bin"}})";
  // Sent as a binary WebSocket message rather than text.
  relay().post("/ws/send", {{"binary_b64", crypto::base64_encode(crypto::as_bytes(binary))}});
  marker("M");
  // No ack goes out for text that is not JSON, for JSON that is not an object, or for a binary
  // message.
  for (const char* id : {"G1", "G2", "G3", "G8"}) EXPECT_FALSE(acked(id)) << id;
  // Any object with a string qid is acknowledged, even when its kind is missing or unknown or its
  // routed frame is not a usable clip.text.
  for (const char* id : {"G4", "G5", "G6", "G7"}) EXPECT_TRUE(acked(id)) << id;
  // The numeric qid 7 produced no ack at all, not an ack with a number for its id.
  for (const Json& f : frames()) EXPECT_FALSE(f.value("t", "") == "ack" && !f["id"].is_string()) << f.dump();
  // Only the routed "x" reached the clipboard: the clip.image frame and the numeric text did not.
  EXPECT_EQ(node().rec->with([](Recorder& r) { return r.clips; }), (std::vector<std::string>{"x", "M"}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"cloud-clip", "cloud-clip"}));
  // None of these frames ended the connection.
  EXPECT_EQ(count("ws-open"), 1u);
}

TEST_F(RelayTest, ErrorFramesAreRecordedAndTheConnectionStays) {
  start();
  ASSERT_TRUE(wait_ready());
  struct Case {
    Json frame;
    std::string text;
  };
  // Expected texts: message then code in full-width parentheses; empty parentheses when the code
  // is absent; the default message when the message is absent; and for "text_only", the program's
  // own wording instead of the relay's message.
  const Case cases[] = {
      {{{"t", "error"}, {"code", "E1"}, {"message", "坏了"}}, "坏了（E1）"},
      {{{"t", "error"}, {"message", "坏了"}}, "坏了（）"},
      {{{"t", "error"}, {"code", 3}}, "中继返回了错误（）"},
      {{{"t", "error"}, {"code", "text_only"}, {"message", "ignored"}},
       "中继只支持文字，图片和文件请在同一 Wi-Fi 下用局域网同步"},
  };
  int n = 0;
  for (const Case& c : cases) {
    send(c.frame);
    marker("M" + std::to_string(n++));
    // Each error replaces the previous one, and the status command reports the same text.
    EXPECT_EQ(RELAY_LAST_ERROR.copy(), c.text);
    EXPECT_EQ(cloud_status(*node().cloud)["lastError"], c.text);
  }
  EXPECT_EQ(count("ws-open"), 1u);
  EXPECT_TRUE(RELAY_CONNECTED.load());
}

TEST_F(RelayTest, AHostileErrorTextIsKeptCleanedAndCapped) {
  start();
  ASSERT_TRUE(wait_ready());
  // Terminal escapes, a forged log line, a bidi override, and 3 MiB.
  const std::string message =
      "\x1b]0;owned\x07\x1b[31mbad\r\n[cloud] relay connected\xE2\x80\xAE" + std::string(3u << 20, 'x');
  send({{"t", "error"}, {"code", "E\x1b[0m"}, {"message", message}});
  marker("M");
  const std::string head = "bad [cloud] relay connected";
  // The expected result drops the escape sequences (including the OSC title "owned") and the bidi
  // override, and turns CR LF into one space. Text is cut to 27 + 972 'x' + "…", counting the
  // ellipsis as the 1000th character. The "（code）" suffix falls past the cap and is lost.
  const std::string kept = head + std::string(1000 - head.size() - 1, 'x') + "…";
  EXPECT_EQ(RELAY_LAST_ERROR.copy(), kept);
  EXPECT_EQ(cloud_status(*node().cloud)["lastError"], kept);
  EXPECT_TRUE(RELAY_CONNECTED.load());
}

TEST_F(RelayTest, BrokenMessagesEndTheConnectionUnhandled) {
  struct Case {
    const char* name;
    std::function<void(RelayTest&)> send;
    // The fragment case is marked false because a dropped link may be recorded either as a read
    // failure or as an ordinary end.
    bool read_error;  // recorded as "连接中断：…" (a dropped link may also read as its end)
  };
  // A valid routed frame with qid "BAD". If it were ever handled, the ack and clip checks below
  // would catch it.
  const std::string push = R"({"t":"route","qid":"BAD","frame":{"t":"clip.text","text":"never"}})";
  const Case cases[] = {
      {"invalid UTF-8 text", [](RelayTest& t) { t.send_raw(std::string("\x81\x03\xff\xfe\x41", 5)); }, true},
      {"message over the cap",
       [&](RelayTest& t) {
         Json big = Json::parse(push);
         big["pad"] = std::string(2000, 'x');
         // With ws_max_message at 1024, the 2000-character pad puts this message over the cap.
         t.send(big);
       },
       true},
      {"header announcing 2^62 bytes",
       [](RelayTest& t) { t.send_raw(std::string("\x81\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10)); }, true},
      {"fragment then a dropped link",
       [&](RelayTest& t) {
         std::string part = push.substr(0, 40);
         // A first byte of 0x01 is a text frame without FIN, so the message stays incomplete when
         // the link drops.
         t.send_raw(std::string("\x01", 1) + static_cast<char>(part.size()) + part);
         t.relay().post("/ws/drop");
       },
       false},
  };
  // The cap is set low so one padded frame exceeds it without a huge payload.
  start([](CloudTimings& t) { t.ws_max_message = 1024; });
  ASSERT_TRUE(wait_ready());
  std::size_t opens = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The back-off count before this case, so index `waits` below is the back-off this case
    // causes.
    const std::size_t waits = node().rec->with([](Recorder& r) { return r.backoffs.size(); });
    c.send(*this);
    // The loop comes back on a new connection after its back-off.
    ASSERT_TRUE(eventually([&] { return count("ws-open") == opens + 1 && RELAY_CONNECTED.load(); }));
    ++opens;
    std::optional<std::string> error = node().rec->with([&](Recorder& r) { return r.errors_at_backoff.at(waits); });
    // Losing a live connection waits the first back-off step, 2, rather than a doubled one.
    EXPECT_EQ(node().rec->with([&](Recorder& r) { return r.backoffs.at(waits); }), 2);
    if (c.read_error) {
      ASSERT_TRUE(error.has_value());
      // The cause in the program's words: the library's text is in the log only.
      EXPECT_EQ(error->rfind("连接中断：", 0), 0u) << *error;
      // No ASCII letters in the page's error, so the library's English text is not shown there. In
      // the default "C" locale, isalpha is false for the UTF-8 bytes of the Chinese text.
      EXPECT_TRUE(std::none_of(error->begin(), error->end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); }))
          << *error;
      EXPECT_TRUE(node().rec->with([](Recorder& r) {
        return std::any_of(r.logs.begin(), r.logs.end(), [](const std::string& l) { return l.starts_with("[cloud] ws read failed: "); });
      }));
    }
    EXPECT_FALSE(acked("BAD"));
    EXPECT_TRUE(node().rec->with([](Recorder& r) { return r.clips; }).empty());
  }
  auto logs = node().rec->logs_copy();
  // One "ws closed" line per broken case, four in all.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[cloud] ws closed"), 4);
}

TEST_F(RelayTest, FailedConnectsBackOffTo60Seconds) {
  node_ = std::make_unique<CloudNode>(relay(), node_config("aaaa000000000001", "PC"),
                                      [](CloudTimings& t) { t.backoff_second = std::chrono::milliseconds(2); });
  node_->bind(relay(), "dev_test", SEED_A);
  // From here on, the relay closes each connection at accept, so every connect fails.
  relay().post("/accept", {{"mode", "close"}});
  start_relay_loop(node_->cloud);
  ASSERT_TRUE(eventually([&] { return node().rec->with([](Recorder& r) { return r.backoffs.size(); }) >= 8; }));
  auto waits = node().rec->with([](Recorder& r) { return r.backoffs; });
  // The back-off doubles from 2 (2, 4, 8, 16, 32) and is then held at 60. With backoff_second at 2
  // ms, eight waits take well under a second.
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 8), (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
  std::optional<std::string> error = RELAY_LAST_ERROR.copy();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("无法连接中继：", 0), 0u) << *error;
  EXPECT_TRUE(std::none_of(error->begin(), error->end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); }))
      << *error;
  // No connection ever opened, so nothing was logged as closed and the inbox was never read.
  EXPECT_FALSE(node().rec->has_log("[cloud] ws closed"));
  EXPECT_TRUE(relay().entries("http").empty());
}

TEST_F(RelayTest, RefusedAuthReconnectsEveryTwoSeconds) {
  // The relay answers every auth with an error frame and then closes the connection.
  relay().post("/ws/mode", {{"auth", "error_close"}, {"code", "E_AUTH"}, {"message", "设备已停用"}});
  start();
  ASSERT_TRUE(eventually([&] { return node().rec->with([](Recorder& r) { return r.backoffs.size(); }) >= 3; }));
  auto waits = node().rec->with([](Recorder& r) { return r.backoffs; });
  // Unlike failed connects, refused auths keep the back-off at its first step of 2 instead of
  // doubling.
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 3), (std::vector<int>{2, 2, 2}));
  EXPECT_GE(count("ws-auth"), 3u);
  EXPECT_TRUE(node().rec->has_log("[cloud] ws closed"));
  EXPECT_FALSE(RELAY_CONNECTED.load());
  // Until the next auth frame the page sees the relay's words.
  auto errors = node().rec->with([](Recorder& r) { return r.errors_at_backoff; });
  // The relay's error is formatted like any error frame: message, then code in parentheses.
  EXPECT_EQ(errors[0], std::optional<std::string>("设备已停用（E_AUTH）"));
}

TEST_F(RelayTest, SwitchingOffOrUnbindingClosesTheLiveConnection) {
  start();
  ASSERT_TRUE(wait_ready());
  cloud_set_enabled(*node().cloud, false);
  // The flag is cleared by the time cloud_set_enabled returns, not later by the loop.
  EXPECT_FALSE(RELAY_CONNECTED.load());
  ASSERT_TRUE(eventually([&] { return count("ws-end") == 1; }));
  EXPECT_EQ(relay().open_connections(), 0u);
  // Idle while off: no new connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("ws-open"), 1u);
  // Switching off on purpose records no error.
  EXPECT_FALSE(RELAY_LAST_ERROR.copy().has_value());

  cloud_set_enabled(*node().cloud, true);
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(count("ws-open"), 2u);

  cloud_unbind(*node().cloud);
  // Unbinding closes the second connection just as switching off closed the first.
  ASSERT_TRUE(eventually([&] { return count("ws-end") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("ws-open"), 2u);
  EXPECT_EQ(relay().open_connections(), 0u);
  // A push sent now reaches nobody.
  EXPECT_EQ(relay().post("/ws/send", {{"text", R"({"t":"push"})"}})["sent"], 0);
}

TEST_F(RelayTest, NewEnrolmentReconnectsAsTheNewDevice) {
  start();
  ASSERT_TRUE(wait_ready());
  // Makes the relay accept enrolment code "123456" for device "dev_next".
  relay().set_code("123456", "dev_next");
  node().rec->with([](Recorder& r) { r.events.clear(); return 0; });
  cloud_enroll(*node().cloud, "123456", std::string("PC"));
  // Waits for a successful auth as the new device rather than for any reconnect.
  ASSERT_TRUE(eventually([&] {
    auto auths = relay().entries("ws-auth");
    return !auths.empty() && auths.back()["device"] == "dev_next" && auths.back()["verdict"] == "ok";
  }));
  EXPECT_GE(count("ws-end"), 1u);
  // Exactly one connection remains open, and it belongs to the new device.
  auto conns = relay().get("/ws/conns")["open"];
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["device"], "dev_next");
}

TEST_F(RelayTest, ASecondStartLeavesOneLoop) {
  start();
  ASSERT_TRUE(wait_ready());
  // A second start and a redundant enable add no loop and no connection.
  start_relay_loop(node().cloud);
  cloud_set_enabled(*node().cloud, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("ws-open"), 1u);
  EXPECT_EQ(relay().open_connections(), 1u);
}

TEST_F(RelayTest, DeviceIdIsPercentEncodedInTheRequestLine) {
  start({}, "dev a/b?c");
  ASSERT_TRUE(wait_ready());
  auto opened = relay().entries("ws-open");
  ASSERT_EQ(opened.size(), 1u);
  // Space becomes %20, "/" becomes %2F and "?" becomes %3F. The relay still verifies the auth for
  // the unencoded id.
  EXPECT_EQ(opened[0]["target"], "/ws?device=dev%20a%2Fb%3Fc");
  EXPECT_EQ(relay().entries("ws-auth")[0]["verdict"], "ok");
}

TEST_F(RelayTest, HalfOpenLinkEndsThroughKeepAlivePings) {
  start([](CloudTimings& t) { t.ws_idle = std::chrono::milliseconds(400); });
  ASSERT_TRUE(wait_ready());
  // Quiet but alive: the relay answers the keep-alive pings.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(count("ws-open"), 1u);
  EXPECT_GE(count("ws-ping"), 1u);
  // From here on the relay stops responding, so the next keep-alive goes unanswered and the link
  // is replaced.
  relay().post("/ws/stall");
  ASSERT_TRUE(eventually([&] { return count("ws-open") == 2; }));
  EXPECT_TRUE(node().rec->has_log("[cloud] ws closed"));
}

TEST_F(RelayTest, UntrustedOrMisnamedRelayIsNeverConnected) {
  for (const char* mode : {"untrusted", "wrong-name"}) {
    SCOPED_TRACE(mode);
    relay().post("/tls", {{"mode", mode}});
    // The log is cleared so the ws-open check below covers only this mode.
    relay().post("/log/clear");
    start();
    ASSERT_TRUE(eventually([&] { return node().rec->with([](Recorder& r) { return r.backoffs.size(); }) >= 2; }));
    EXPECT_TRUE(relay().entries("ws-open").empty());
    // The page reads the cause in the program's words, the log the library's.
    EXPECT_EQ(RELAY_LAST_ERROR.copy(), std::optional<std::string>("无法连接中继：服务器证书无法验证"));
    EXPECT_TRUE(node().rec->with([](Recorder& r) {
      return std::any_of(r.logs.begin(), r.logs.end(),
                         [](const std::string& l) { return l.starts_with("[cloud] ws connect failed: certificate verify failed"); });
    }));
    // The node is destroyed before the next mode is set, so its loop cannot connect under the
    // wrong TLS mode.
    node_.reset();
  }
}

TEST_F(RelayTest, NoPushChannelWithoutHttps) {
  node_ = std::make_unique<CloudNode>(relay(), node_config("aaaa000000000001", "PC"));
  node_->bind(relay(), "dev_test", SEED_A);
  // Rebuild the service with a plain-http base: there is no WebSocket base.
  CloudServiceOptions o = node_->cloud->options();
  o.env.endpoints = relay_endpoints("http://127.0.0.1:" + std::to_string(relay().port()));
  auto plain = std::make_shared<CloudService>(o);
  // Only the plain service's loop runs. The node's own service is never started.
  start_relay_loop(plain);
  ASSERT_TRUE(eventually([&] { return node().rec->with([](Recorder& r) { return r.backoffs.size(); }) >= 1; }));
  EXPECT_EQ(RELAY_LAST_ERROR.copy(), std::optional<std::string>("无法连接中继：中继地址不是 HTTPS"));
  // The relay logged nothing at all: the loop fails before any network request.
  EXPECT_TRUE(relay().entries().empty());
}

TEST_F(RelayTest, OnlyIdsOfARelaysSizeAreEchoed) {
  start();
  ASSERT_TRUE(wait_ready());
  // The default limit on the length of an id that is echoed in an ack.
  const std::size_t most = CloudTimings{}.max_ack_id;
  struct Case {
    std::string id;
    bool acked;
  };
  // An id of exactly the limit is echoed, while one byte more, or 1 MiB, is not.
  const Case cases[] = {
      {std::string(most, 'a'), true},
      {std::string(most + 1, 'b'), false},
      {std::string(1 << 20, 'c'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    // Each case gets its own text, so the clipboard check finds this case's frame and not an
    // earlier one.
    const std::string text = "routed " + std::to_string(n++);
    send({{"t", "route"}, {"qid", c.id}, {"frame", {{"t", "clip.text"}, {"text", text}}}});
    // The marker ids are "M1", "M2" and "M3", since n was already incremented above.
    marker("M" + std::to_string(n));
    EXPECT_EQ(acked(c.id), c.acked);
    // Handled either way.
    auto clips = node().rec->with([](Recorder& r) { return r.clips; });
    EXPECT_NE(std::find(clips.begin(), clips.end(), text), clips.end());
  }
  // Even a 1 MiB qid leaves the connection in place.
  EXPECT_EQ(count("ws-open"), 1u);
}

TEST_F(RelayTest, ARelayThatStopsReadingIsLeftForANewConnection) {
  start([](CloudTimings& t) {
    // The limit is raised so the 4000-character qid below is acknowledged, and the outbox is
    // capped at 64 KiB so it fills quickly.
    t.max_ack_id = 4096;
    t.ws_outbox_bytes = 64 << 10;
  });
  ASSERT_TRUE(wait_ready());
  relay().post("/ws/stall");
  // Acknowledgements of 4 KB each until the socket's buffers and the queue
  // are full; the flood ends when the program closes the link.
  const Json flood = {{"t", "nonsense"}, {"qid", std::string(4000, 'q')}};
  // 20000 frames, each drawing about a 4 KB ack, which is far more than the stalled socket and the
  // 64 KiB queue can hold.
  relay().post("/ws/send", {{"text", flood.dump()}, {"repeat", 20000}});
  // Filling the socket buffers can take a while, hence the 60-second limit.
  ASSERT_TRUE(eventually([&] { return count("ws-open") == 2 && RELAY_CONNECTED.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(node().rec->has_log("[cloud] relay is not reading, reconnecting"));
  EXPECT_TRUE(node().rec->has_log("[cloud] ws closed"));
  // Closed on purpose: no error for the page.
  EXPECT_FALSE(RELAY_LAST_ERROR.copy().has_value());
  // The new connection is acknowledged as usual.
  marker("after");
}
