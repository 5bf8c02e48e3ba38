// The message kinds of a live session: answers, events, limits and repeats.
#include <gtest/gtest.h>

#include "core/engine/fs_requests.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Each test starts with the paired phone already in a live session; members are built in the order
// h, me, phone, so the harness exists before the constructor body adds the peer and dials.
class DispatchTest : public ::testing::Test {
 protected:
  // phone is built from me, which works because me is declared before phone; the declaration
  // order, not this list, decides which is built first.
  DispatchTest() : me(PeerIdentity::fresh("Pixel")), phone(me) {
    h.add_peer(me);
    connect();
  }
  void connect() {
    phone.connect(h.port());
    phone.client_handshake();
    h.wait_event<ev::PeerConnected>();
  }
  // Waiting for PeerDisconnected first consumes that event, so the wait in connect() sees the new
  // session's PeerConnected.
  void reconnect() {
    phone.close();
    h.wait_event<ev::PeerDisconnected>();
    connect();
  }
  // Sends a message and then a ping; the pong proves the message was handled.
  void send_and_sync(json::Value header, crypto::Bytes payload = {}) { send_and_sync(phone, std::move(header), payload); }
  // Static so a test can sync through a second peer, as the snippet test does with pc.
  static void send_and_sync(ScriptedPeer& from, json::Value header, crypto::Bytes payload = {}) {
    from.send(std::move(header), std::move(payload));
    from.send(json::Value{{"t", "ping"}});
    from.expect("pong");
  }

  EngineHarness h;
  PeerIdentity me;
  ScriptedPeer phone;
};

// n copies of unit; with the three-byte UTF-8 unit "中" and n = 3000 the result is 9000 bytes,
// which lets limits counted in characters be told apart from byte limits.
std::string repeated_text(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST_F(DispatchTest, ClipTextLimitsAndRepeats) {
  // Exactly 1048576 bytes arrive whole, while 1048577 below give no event, so 1 MiB is the largest
  // text accepted; the hash field plays no part.
  send_and_sync(json::Value{{"t", "clip.text"}, {"id", "a"}, {"hash", "ignored"}}, crypto::Bytes(1048576, 'x'));
  auto clip = h.expect_event<ev::Clip>();
  EXPECT_EQ(clip.peer, me.id);
  EXPECT_EQ(clip.content.text.size(), 1048576u);

  // Reusing id "a" in the same session gives no event, checked by the expect_no_event below.
  send_and_sync(json::Value{{"t", "clip.text"}, {"id", "a"}}, crypto::Bytes{'r'});  // repeat
  send_and_sync(json::Value{{"t", "clip.text"}, {"id", "big"}}, crypto::Bytes(1048577, 'x'));
  // The oversized "big" text was dropped yet its id was still recorded, so a small text with the
  // same id is dropped too.
  send_and_sync(json::Value{{"t", "clip.text"}, {"id", "big"}}, crypto::Bytes{'s'});  // the id stayed remembered
  h.expect_no_event(200ms);

  // Invalid UTF-8 is repaired; a message without id counts as the empty id.
  send_and_sync(json::Value{{"t", "clip.text"}}, crypto::Bytes{'a', 0xff});
  // The stray 0xff byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(h.expect_event<ev::Clip>().content.text, "a\xEF\xBF\xBD");
  // No id again means the empty id again, so this counts as a repeat and yields nothing.
  send_and_sync(json::Value{{"t", "clip.text"}}, crypto::Bytes{'b'});
  h.expect_no_event(200ms);

  // A new session starts with no remembered ids.
  reconnect();
  // After the reconnect, id "a" is new once more.
  send_and_sync(json::Value{{"t", "clip.text"}, {"id", "a"}}, crypto::Bytes{'n'});
  EXPECT_EQ(h.expect_event<ev::Clip>().content.text, "n");
}

TEST_F(DispatchTest, NotificationsAndSms) {
  send_and_sync(json::Value{{"t", "notif"}, {"pkg", "com.chat"}, {"app", "Chat"}, {"title", repeated_text("中", 3000)}, {"text", 7}});
  auto n = h.expect_event<ev::PhoneNotification>();
  EXPECT_EQ(n.peer, me.id);
  EXPECT_EQ(n.pkg, "com.chat");
  // 3000 characters are cut to 2000; at three bytes each that is 6000 bytes, and the non-string
  // text 7 becomes empty.
  EXPECT_EQ(n.title.size(), 6000u);  // 2,000 characters
  EXPECT_EQ(n.text, "");

  struct Case {
    json::Value header;
    bool emitted;
    std::optional<std::string> code, from, body;
  } cases[] = {
      {json::Value{{"t", "sms.code"}, {"code", "123456"}}, true, "123456", std::nullopt, std::nullopt},
      {json::Value{{"t", "sms.code"}, {"code", std::string(17, '1')}}, false, {}, {}, {}},
      {json::Value{{"t", "sms.code"}, {"from", "bank"}}, false, {}, {}, {}},
      {json::Value{{"t", "sms.code"}, {"code", std::string(16, '1')}, {"body", ""}}, true, std::string(16, '1'), std::nullopt, std::nullopt},
      {json::Value{{"t", "sms.new"}, {"code", std::string(17, '1')}, {"from", "bank"}, {"body", "hi"}}, true, std::nullopt, "bank", "hi"},
      {json::Value{{"t", "sms.new"}}, true, std::nullopt, std::nullopt, std::nullopt},
  };
  // A code of 16 characters passes and one of 17 drops the whole sms.code, as does one with no
  // code; sms.new ignores code, and an empty body still reads as absent.
  for (auto& c : cases) {
    send_and_sync(c.header);
    if (!c.emitted) {
      h.expect_no_event(100ms);
      continue;
    }
    auto sms = h.expect_event<ev::Sms>();
    EXPECT_EQ(sms.peer, me.id);
    EXPECT_EQ(sms.code, c.code);
    EXPECT_EQ(sms.from, c.from);
    EXPECT_EQ(sms.body, c.body);
    EXPECT_EQ(sms.source, std::nullopt);
  }
  send_and_sync(json::Value{{"t", "sms.new"}, {"body", repeated_text("a", 5000)}, {"from", repeated_text("中", 5000)}});
  auto cut = h.expect_event<ev::Sms>();
  EXPECT_EQ(cut.body->size(), 4000u);
  // 5000 "a" become 4000 bytes; 5000 "中" become 4000 characters, 12000 bytes.
  EXPECT_EQ(cut.from->size(), 12000u);  // 4,000 characters, not bytes
}

TEST_F(DispatchTest, OpenUrlRules) {
  struct Case {
    json::Value url;
    bool emitted;
  } cases[] = {
      {"https://example.com/a", true},
      {"http://", true},
      {"HTTP://example.com", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"http://" + std::string(8191 - 7, 'a'), true},
      {"http://" + std::string(8192 - 7, 'a'), false},
      {5, false},
  };
  for (auto& c : cases) {
    send_and_sync(json::Value{{"t", "open.url"}, {"url", c.url}});
    if (c.emitted) {
      auto e = h.expect_event<ev::OpenUrl>();
      EXPECT_EQ(e.from, me.id);
      EXPECT_EQ(e.url, c.url.get<std::string>());
    } else {
      h.expect_no_event(100ms);
    }
  }
}

// Only desk's record is accepted; the same record from the phone, one missing updated_at, a
// missing snippet or a string snippet all give no event.
TEST_F(DispatchTest, SnippetSyncNeedsAValidRecordFromAnotherPc) {
  PeerIdentity desk = PeerIdentity::fresh("Desk", "windows");
  h.add_peer(desk);
  ScriptedPeer pc(desk);
  pc.connect(h.port());
  pc.client_handshake();
  h.wait_event<ev::PeerConnected>();

  json::Value snippet = json::parse(R"({"id":"s1","title":"T","text":"x","pinned":false,"created_at":1,"updated_at":2})");
  send_and_sync(pc, json::Value{{"t", "snippet.sync"}, {"snippet", snippet}});
  auto e = h.expect_event<ev::SnippetSync>();
  EXPECT_EQ(e.peer, desk.id);
  EXPECT_EQ(e.snippet.id, "s1");
  send_and_sync(json::Value{{"t", "snippet.sync"}, {"snippet", snippet}});  // from the phone: ignored
  snippet.erase("updated_at");
  send_and_sync(pc, json::Value{{"t", "snippet.sync"}, {"snippet", snippet}});
  send_and_sync(pc, json::Value{{"t", "snippet.sync"}});
  send_and_sync(pc, json::Value{{"t", "snippet.sync"}, {"snippet", "text"}});
  h.expect_no_event(200ms);
}

TEST_F(DispatchTest, IgnoredKindsChangeNothing) {
  // Kinds the engine only sends, replies it doesn't expect and the unknown "x" each pass without
  // an event, and the ping after each shows the session still answers.
  for (const char* kind : {"pong", "hello", "auth", "error", "file.done", "file.failed", "pull", "service.stop", "x"}) {
    send_and_sync(json::Value{{"t", kind}, {"id", "z"}});
  }
  send_and_sync(json::Value{{"id", "no kind"}});
  // A header that is an array rather than an object.
  send_and_sync(json::Value::array({"t", "ping"}));
  // A chunk or an end for no transfer is ignored too.
  send_and_sync(json::Value{{"t", "chunk"}, {"id", "none"}}, crypto::Bytes{1, 2});
  send_and_sync(json::Value{{"t", "end"}, {"id", "none"}, {"sha256", ""}});
  h.expect_no_event(200ms);
}

TEST_F(DispatchTest, FileSystemRequestsAreRefusedWhileBrowsingIsOff) {
  // The refusal comes before op is looked at, so even the empty op gets it, with its rid echoed.
  for (const char* op : {"list", "pull", "delete", ""}) {
    phone.send(json::Value{{"t", "fs"}, {"rid", std::string("r-") + op}, {"op", op}, {"path", "C:\\"}});
    WireMessage res = phone.expect("fs.res");
    EXPECT_EQ(res.header, (json::Value{{"t", "fs.res"}, {"rid", std::string("r-") + op}, {"ok", false},
                                       {"error", "这台电脑没有开启「允许已配对设备浏览文件」，请在电脑上的 Kelvornad 设置里打开"}}));
  }
  // Without a rid the answer carries the empty rid.
  phone.send(json::Value{{"t", "fs"}, {"op", "list"}});
  EXPECT_EQ(phone.expect("fs.res").header["rid"], "");
}

TEST_F(DispatchTest, UnpairedRemovesThePeerAndEndsTheSession) {
  phone.send(json::Value{{"t", "unpaired"}});
  EXPECT_EQ(h.expect_event<ev::PeerDisconnected>().id, me.id);
  phone.expect_closed();
  EXPECT_TRUE(h.wait_diagnostic(": peer unpaired"));
  h.expect_no_event(300ms);  // exactly one disconnect
  EXPECT_TRUE(list_peers(*h.engine).empty());
  // The saved configuration no longer lists the peer either.
  Config on_disk = decode_config(read_file(h.data_dir() / "data" / "config.json"));
  EXPECT_TRUE(on_disk.peers.empty());
}

TEST_F(DispatchTest, UnpairedWhoseSaveFailsEndsTheSessionWithoutAnEvent) {
  // A regular file where the configuration's folder should be makes the save fail with "Not a
  // directory".
  write_file(h.dir / "blocked", "a file where a folder must be");
  h.engine->config.with([&](Config& c) { c.path = h.dir / "blocked" / "config.json"; });
  phone.send(json::Value{{"t", "unpaired"}});
  phone.expect_closed();
  EXPECT_TRUE(h.wait_diagnostic("Not a directory"));
  // When the save fails no PeerDisconnected is sent, though the session still closes.
  h.expect_no_event(300ms);  // neither a disconnect nor anything else
  EXPECT_TRUE(list_peers(*h.engine).empty());  // removed in memory all the same
}
