// Inbound connections: the first frame, the hello handshake and its failures,
// key mismatches, probes and time limits.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Waits until the connection's handling has ended with an error line for it.
bool ended_with(EngineHarness& h, const std::string& text) { return h.wait_diagnostic(text, 5000ms); }

// Waits until `n` connections have ended with a line holding `text`.
bool ended_times(EngineHarness& h, const std::string& text, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5000ms;
  for (;;) {
    std::size_t seen = 0;
    for (const std::string& line : h.diagnostics()) seen += line.find(text) != std::string::npos;
    if (seen >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

TEST(InboundHandshake, PairedPhoneGetsASession) {
  EngineHarness h;
  h.engine->config.with([](Config& c) { c.name = "书房电脑"; });
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);
  ScriptedPeer phone(me);
  phone.connect(h.port());
  WireMessage auth = phone.client_handshake();
  // The PC's auth is the first sealed frame in its direction, with its name.
  EXPECT_EQ(auth.header, (json::Value{{"name", "书房电脑"}, {"platform", "windows"}, {"t", "auth"}}));
  EXPECT_EQ(phone.recv_counter(), 1u);
  EXPECT_EQ(phone.peer_hello()["id"], get_device_id(*h.engine));

  auto connected = h.expect_event<ev::PeerConnected>();
  EXPECT_EQ(connected.id, me.id);
  EXPECT_EQ(connected.name, "Pixel");
  EXPECT_EQ(connected.addr, "127.0.0.1");
  ASSERT_EQ(connected_peers(*h.engine).size(), 1u);
  EXPECT_EQ(connected_peers(*h.engine)[0].addr, "127.0.0.1");

  phone.send(json::Value{{"t", "ping"}});
  WireMessage pong = phone.expect("pong");
  EXPECT_EQ(pong.header, json::parse(R"({"t":"pong"})"));
  EXPECT_TRUE(pong.payload.empty());

  phone.close();
  EXPECT_EQ(h.expect_event<ev::PeerDisconnected>().id, me.id);
  EXPECT_TRUE(connected_peers(*h.engine).empty());
}

TEST(InboundHandshake, FailureTable) {
  EngineHarness h;
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);

  {  // An unknown id gets exactly one error frame, then the connection closes.
    ScriptedPeer stranger(PeerIdentity::fresh("Stranger"));
    stranger.connect(h.port());
    stranger.send_hello();
    EXPECT_EQ(stranger.recv_plain(), json::parse(R"({"code":"unknown_device","t":"error"})"));
    stranger.expect_closed();
    EXPECT_TRUE(ended_with(h, ": unknown device " + stranger.identity().id));
  }
  {  // A 31-byte nonce gets nothing.
    ScriptedPeer short_nonce(me);
    short_nonce.connect(h.port());
    short_nonce.send_hello(31);
    short_nonce.expect_closed();
    EXPECT_TRUE(ended_with(h, ": bad nonce"));
  }
  {  // A nonce that is not base64 gets nothing.
    ScriptedPeer bad(me);
    bad.connect(h.port());
    bad.send_plain(json::Value{{"t", "hello"}, {"id", me.id}, {"nonce", "not base64!"}, {"v", 1}});
    bad.expect_closed();
  }
  struct Refused {
    json::Value frame;
    std::string error;
  } refused[] = {
      {json::Value{{"t", "wake"}}, "unexpected first frame Some(\"wake\")"},
      {json::Value{{"t", "ping"}}, "unexpected first frame Some(\"ping\")"},
      {json::Value{{"id", "x"}}, "unexpected first frame None"},
      {json::Value{{"t", 5}}, "unexpected first frame None"},
      {json::Value::array({"hello"}), "unexpected first frame None"},
  };
  for (const auto& r : refused) {
    ScriptedPeer p(me);
    p.connect(h.port());
    p.send_plain(r.frame);
    p.expect_closed();
    EXPECT_TRUE(ended_with(h, r.error)) << r.error;
  }
  {  // Another first sealed kind than auth.
    ScriptedPeer p(me);
    p.connect(h.port());
    HandshakePlan plan;
    plan.auth_kind = "ping";
    p.client_handshake(plan);
    p.expect_closed();
    EXPECT_TRUE(ended_with(h, ": expected auth"));
  }
  h.expect_no_event(200ms);
}

TEST(InboundHandshake, ProbeIsAnsweredAndNothingElse) {
  EngineHarness h;
  ScriptedPeer prober(PeerIdentity::fresh());
  prober.connect(h.port());
  prober.send_plain(json::parse(R"({"id":"probe","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","t":"hello","v":1})"));
  EXPECT_EQ(prober.recv_plain(), json::parse(R"({"probe":true,"t":"hello","v":1})"));
  prober.expect_closed();
  h.expect_no_event(200ms);
  EXPECT_TRUE(h.diagnostics().empty());  // an orderly end writes nothing
}

TEST(InboundHandshake, SilentConnectionsAreClosedWithNothingWritten) {
  EngineHarness h([](EngineOptions& o) {
    o.timings.first_frame = 300ms;
    o.timings.peer_auth = 300ms;
  });
  PeerIdentity me = PeerIdentity::fresh();
  h.add_peer(me);
  {
    ScriptedPeer silent(me);
    silent.connect(h.port());
    auto start = std::chrono::steady_clock::now();
    silent.expect_closed(3000ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  {  // Hello answered and the PC's auth sent, then the peer never sends its auth.
    ScriptedPeer mute(me);
    mute.connect(h.port());
    HandshakePlan plan;
    plan.send_auth = false;
    mute.client_handshake(plan);
    mute.expect_closed(3000ms);
  }
  h.expect_no_event(100ms);
}

// One auth that does not open proves nothing (anyone who knows a paired id
// can send it); the same id failing again and again within the period is a
// key mismatch, reported once until the device proves its key or pairs anew.
TEST(InboundHandshake, KeyMismatchIsReportedAfterRepeatedFailuresOnce) {
  auto steady = std::make_shared<rt::FakeSteadyClock>();
  EngineHarness h([&](EngineOptions& o) { o.clocks.steady = steady; });  // 3 failures within 10 minutes
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");  // where the device last proved its key: its failures count
  const std::string wrong_psk = PeerIdentity::fresh().psk;

  // With another key the peer's auth cannot be opened; it got the hello answer and the PC's auth.
  std::size_t ended = 0;
  auto attempt_with_wrong_key = [&] {
    ScriptedPeer p(me);
    p.connect(h.port());
    p.send_hello();
    p.read_hello_answer();
    p.start_sealed(Role::Client, wrong_psk);
    EXPECT_THROW(p.read_auth(), crypto::DecryptError);  // the PC's auth, sealed with the stored key
    p.send_auth();
    p.expect_closed();
    ++ended;
    // Each attempt ends with its line before the next one starts.
    EXPECT_TRUE(ended_times(h, "key mismatch with " + me.id, ended));
  };
  auto marked = [&] { return h.engine->key_mismatch.with([&](auto& k) { return k.count(me.id); }); };

  // Two failures, then a quiet period: the count starts again.
  attempt_with_wrong_key();
  attempt_with_wrong_key();
  h.expect_no_event(100ms);
  EXPECT_EQ(marked(), 0u);
  steady->advance(std::chrono::minutes(10));
  attempt_with_wrong_key();
  attempt_with_wrong_key();
  h.expect_no_event(100ms);
  EXPECT_EQ(marked(), 0u);

  // The third within the period is a mismatch.
  steady->advance(std::chrono::minutes(9));
  attempt_with_wrong_key();
  auto mismatch = h.expect_event<ev::KeyMismatch>();
  EXPECT_EQ(mismatch.id, me.id);
  EXPECT_EQ(mismatch.name, "Pixel");
  EXPECT_EQ(marked(), 1u);

  // Further failures emit nothing.
  attempt_with_wrong_key();
  h.expect_no_event(300ms);

  // A successful handshake clears the mark and the count; a single failure
  // afterwards is no mismatch, a run of them is again.
  {
    ScriptedPeer ok(me);
    ok.connect(h.port());
    ok.client_handshake();
    h.expect_event<ev::PeerConnected>();
    EXPECT_EQ(marked(), 0u);
  }
  h.expect_event<ev::PeerDisconnected>();
  attempt_with_wrong_key();
  h.expect_no_event(100ms);
  EXPECT_EQ(marked(), 0u);
  attempt_with_wrong_key();
  attempt_with_wrong_key();
  EXPECT_EQ(h.expect_event<ev::KeyMismatch>().id, me.id);
}

// Junk claiming a paired id, one frame per connection, fewer than the count
// within each period: never a mismatch on the device's row.
TEST(InboundHandshake, OneJunkFrameForAPairedIdIsNoMismatch) {
  auto steady = std::make_shared<rt::FakeSteadyClock>();
  EngineHarness h([&](EngineOptions& o) { o.clocks.steady = steady; });
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);
  for (int i = 0; i < 4; ++i) {
    ScriptedPeer p(me);
    p.connect(h.port());
    p.send_hello();
    p.read_hello_answer();
    p.start_sealed(Role::Client, PeerIdentity::fresh().psk);  // no key of this pairing
    EXPECT_THROW(p.read_auth(), crypto::DecryptError);      // the PC's auth goes unread
    crypto::Bytes junk{0, 0, 0, 64};  // a sealed frame's length, then 64 bytes of nothing
    junk.resize(4 + 64, static_cast<std::uint8_t>(0x5a + i));
    p.send_raw(junk);
    p.expect_closed();
    EXPECT_TRUE(ended_times(h, "key mismatch with " + me.id, static_cast<std::size_t>(i + 1)));
    steady->advance(std::chrono::minutes(6));  // a frame every 6 minutes: never 3 in a period
  }
  h.expect_no_event(100ms);
  EXPECT_EQ(h.engine->key_mismatch.with([&](auto& k) { return k.count(me.id); }), 0u);
}

// Junk auths naming a paired device from the addresses of one host: ignored
// while the device has a live session, and from anywhere but the address it
// last authenticated from they make a mismatch only when they go on for the
// longer span with no session between.
TEST(InboundHandshake, JunkFromElsewhereOrDuringASessionIsNoMismatchSoon) {
  auto steady = std::make_shared<rt::FakeSteadyClock>();
  EngineHarness h([&](EngineOptions& o) { o.clocks.steady = steady; });  // 3 failures; 10 minutes; an hour
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  std::size_t ended = 0;
  auto junk_from = [&](const std::string& source) {
    ScriptedPeer p(me);
    p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    p.send_hello();
    p.read_hello_answer();
    p.start_sealed(Role::Client);
    p.read_auth();                    // the PC's
    crypto::Bytes junk{0, 0, 0, 64};  // a sealed frame's length, then 64 random bytes
    const crypto::Bytes noise = crypto::random_bytes(64);
    junk.insert(junk.end(), noise.begin(), noise.end());
    p.send_raw(junk);
    p.expect_closed();
    EXPECT_TRUE(ended_times(h, "key mismatch with " + me.id, ++ended)) << source;
  };
  auto marked = [&] { return h.engine->key_mismatch.with([&](auto& k) { return k.count(me.id); }); };

  {  // Its session is live and answering: none counts, from any address.
    ScriptedPeer phone(me);
    phone.connect(h.port());
    phone.client_handshake();
    EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, me.id);
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1", "127.0.0.1", "127.0.0.1"})
      junk_from(source);
    EXPECT_EQ(marked(), 0u);
    phone.send(json::Value{{"t", "ping"}});
    EXPECT_NO_THROW(phone.expect("pong"));
  }
  EXPECT_EQ(h.expect_event<ev::PeerDisconnected>().id, me.id);

  // Offline: three from three other addresses within a second, and more
  // within the hour, are no mismatch.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) junk_from(source);
  steady->advance(std::chrono::minutes(59));
  junk_from("127.0.0.5");
  h.expect_no_event(100ms);
  EXPECT_EQ(marked(), 0u);

  // Still failing after an hour with no session between: the hint to pair again.
  steady->advance(std::chrono::minutes(1));
  junk_from("127.0.0.6");
  EXPECT_EQ(h.expect_event<ev::KeyMismatch>().id, me.id);
  EXPECT_EQ(marked(), 1u);
}

TEST(InboundHandshake, StoredKeyThatIsNotBase64GetsTheHelloAnswerOnly) {
  EngineHarness h;
  PeerIdentity me = PeerIdentity::fresh();
  h.engine->config.with([&](Config& c) {
    Peer p = me.peer_record();
    p.psk = "***";
    c.peers.push_back(p);
  });
  ScriptedPeer p(me);
  p.connect(h.port());
  p.send_hello();
  EXPECT_EQ(p.read_hello_answer()["t"], "hello");
  p.expect_closed();
}
