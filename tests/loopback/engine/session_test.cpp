// Live sessions: registration, replacement, keep-alive, the idle limit and the
// clean-up at the end.
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

void open_session(EngineHarness& h, ScriptedPeer& p) {
  p.connect(h.port());
  p.client_handshake();
  h.wait_event<ev::PeerConnected>();
}

}  // namespace

TEST(Session, SecondConnectionReplacesTheFirstWithoutADisconnect) {
  EngineHarness h;
  PeerIdentity me = PeerIdentity::fresh("Pixel");
  h.add_peer(me);
  ScriptedPeer first(me), second(me);
  first.connect(h.port());
  first.client_handshake();
  auto c1 = h.expect_event<ev::PeerConnected>();
  std::uint64_t id1 = h.engine->sessions.with([&](auto& s) { return s.at(me.id).id; });
  second.connect(h.port());
  second.client_handshake();
  auto c2 = h.expect_event<ev::PeerConnected>();
  EXPECT_EQ(c1.id, c2.id);
  std::uint64_t id2 = h.engine->sessions.with([&](auto& s) { return s.at(me.id).id; });
  EXPECT_NE(id1, id2);

  // The first connection ends at its next frame, quietly.
  first.send(json::Value{{"t", "ping"}});
  first.expect_closed();
  h.expect_no_event(300ms);
  EXPECT_EQ(connected_peers(*h.engine).size(), 1u);

  // The second one still works and announces its end.
  second.send(json::Value{{"t", "ping"}});
  second.expect("pong");
  second.close();
  EXPECT_EQ(h.expect_event<ev::PeerDisconnected>().id, me.id);
  h.expect_no_event(200ms);
}

TEST(Session, LastAddressIsUpdatedForPhonesOnly) {
  EngineHarness h;
  PeerIdentity phone_id = PeerIdentity::fresh("Pixel", "android");
  PeerIdentity pc_id = PeerIdentity::fresh("Desk", "windows");
  h.add_peer(phone_id, std::string("10.1.1.1"));
  // The dialer may try a PC peer's address: keep it on loopback.
  h.add_peer(pc_id, std::string("127.0.0.2:9"));
  std::filesystem::remove(h.data_dir() / "data" / "config.json");

  ScriptedPeer phone(phone_id), pc(pc_id);
  open_session(h, phone);
  // The file is written at every session start, even when nothing changed.
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "data" / "config.json"));
  open_session(h, pc);
  auto peers = list_peers(*h.engine);
  EXPECT_EQ(find_peer(peers, phone_id.id)->last_addr, "127.0.0.1");
  EXPECT_EQ(find_peer(peers, pc_id.id)->last_addr, "127.0.0.2:9");
  Config on_disk = decode_config(read_file(h.data_dir() / "data" / "config.json"));
  EXPECT_EQ(find_peer(on_disk.peers, phone_id.id)->last_addr, "127.0.0.1");
}

TEST(Session, IdleLimitEndsSilentSessionsOnly) {
  EngineHarness h([](EngineOptions& o) { o.timings.idle = 500ms; });
  PeerIdentity quiet_id = PeerIdentity::fresh("Quiet"), busy_id = PeerIdentity::fresh("Busy");
  h.add_peer(quiet_id);
  h.add_peer(busy_id);
  ScriptedPeer quiet(quiet_id), busy(busy_id);
  open_session(h, quiet);
  open_session(h, busy);
  // The busy peer pings every 150 ms for 1.5 s, three idle limits.
  for (int i = 0; i < 10; ++i) {
    busy.send(json::Value{{"t", "ping"}});
    busy.expect("pong");
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(h.wait_event<ev::PeerDisconnected>().id, quiet_id.id);
  EXPECT_TRUE(h.wait_diagnostic(": idle timeout"));
  quiet.expect_closed();
  EXPECT_EQ(connected_peers(*h.engine).size(), 1u);
  EXPECT_EQ(connected_peers(*h.engine)[0].id, busy_id.id);
}

TEST(Session, WriterSendsKeepAlivePings) {
  EngineHarness h([](EngineOptions& o) { o.timings.ping_period = 200ms; });
  PeerIdentity me = PeerIdentity::fresh();
  h.add_peer(me);
  ScriptedPeer p(me);
  auto start = std::chrono::steady_clock::now();
  open_session(h, p);
  WireMessage first = p.recv(2000ms);
  EXPECT_EQ(first.header, json::parse(R"({"t":"ping"})"));
  // Pings keep to the session's own rhythm, a period after its start and then
  // one each period (a tick that fell due while the queue was full follows at
  // once). Each is sent on its tick or later and read later still, so the
  // time read is bounded from below by the tick, whatever the delivery took.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // not at once
  WireMessage second = p.recv(2000ms);
  EXPECT_EQ(proto::message_kind(second), "ping");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // the next tick, not back to back
  EXPECT_EQ(p.recv_counter(), 3u);  // auth, ping, ping: the counter sequence matches the wire
}

// A session's end deletes its partial files on their folder's side and tells
// the page at once that the peer left, also while that folder does not get
// to the removal (its place is taken by jobs that hang); the removal waits
// for the folder, counted for a quit.
TEST(Session, PartialFilesGoAndTheDisconnectIsToldAtOnce) {
  for (bool folder_held : {false, true}) {
    SCOPED_TRACE(folder_held ? "the folder held" : "the folder free");
    EngineHarness h([](EngineOptions& o) { o.timings.folder_answer = 60s; });
    PeerIdentity me = PeerIdentity::fresh();
    h.add_peer(me);
    const std::filesystem::path inbox = h.dir / "inbox";
    h.set_settings([&](Settings& s) { s.download_dir = inbox.string(); });
    ScriptedPeer p(me);
    open_session(h, p);
    p.send(json::Value{{"t", "file.offer"}, {"id", "t1"}, {"name", "big.bin"}, {"size", 1000}});
    EXPECT_EQ(p.expect("file.accept").header["id"], "t1");
    p.send(json::Value{{"t", "chunk"}, {"id", "t1"}, {"seq", 0}}, crypto::Bytes(100, 'x'));
    h.wait_event<ev::FileProgress>();
    EXPECT_TRUE(std::filesystem::exists(inbox / "big.bin"));

    auto gate = std::make_shared<Gate>(20s);
    if (folder_held) {
      const std::string place = h.engine->folder_place(inbox.string()).key;
      const std::size_t share = h.runtime.outside().options().per_place;
      for (std::size_t i = 0; i < share; ++i) h.runtime.outside().start(place, [gate] { gate->wait(); });
      ASSERT_TRUE(gate->reached(static_cast<int>(share)));
    }
    p.close();
    auto failed = h.expect_event<ev::FileFailed>();
    EXPECT_EQ(failed.id, "t1");
    EXPECT_EQ(failed.name, "big.bin");
    EXPECT_EQ(failed.reason, "连接断开");
    EXPECT_EQ(h.expect_event<ev::PeerDisconnected>(2000ms).id, me.id);
    if (folder_held) {
      EXPECT_TRUE(std::filesystem::exists(inbox / "big.bin"));  // behind the hung jobs
      EXPECT_GT(h.engine->removals->count(), 0u);
    }
    gate->open();
    EXPECT_TRUE(gone_within(inbox / "big.bin"));
    EXPECT_TRUE(h.engine->removals->wait_zero(5s));
  }
}

TEST(Session, PeerThatStopsReadingIsClosedInsteadOfHanging) {
  EngineHarness h([](EngineOptions& o) { o.timings.write_stall = 500ms; });
  PeerIdentity me = PeerIdentity::fresh();
  h.add_peer(me);
  ScriptedPeer p(me);
  open_session(h, p);
  // Far more than the socket buffers hold, and the peer never reads it.
  auto sender = session_sender(*h.engine, me.id);
  ASSERT_TRUE(sender.has_value());
  // Queue 64 MiB as fast as the writer takes it, until the queue stays full
  // (the writer is stuck) or closes (the writer gave up).
  int queued = 0;
  auto fill_until = std::chrono::steady_clock::now() + 5s;
  while (queued < 64 && !sender->closed() && std::chrono::steady_clock::now() < fill_until) {
    proto::WireMessage big(json::Value{{"t", "clip.text"}, {"id", std::to_string(queued)}}, crypto::Bytes(1 << 20, 'x'));
    if (sender->try_send(std::move(big))) {
      ++queued;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  // The peer keeps pinging: without a limit on stalled writes the full queue
  // would block the pong and with it the read loop for ever.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    try {
      p.send(json::Value{{"t", "ping"}});
    } catch (const Error&) {
      break;  // the PC closed the connection
    }
    ended = h.next_event(100ms).has_value();
  }
  if (!ended) h.wait_event<ev::PeerDisconnected>(3000ms);
  EXPECT_TRUE(connected_peers(*h.engine).empty());
}

TEST(Session, SessionIdsAndPairRequestsShareOneCounter) {
  EngineHarness h([](EngineOptions& o) { o.timings.pair_answer = 200ms; });
  PeerIdentity me = PeerIdentity::fresh();
  h.add_peer(me);
  ScriptedPeer p(me);
  open_session(h, p);
  EXPECT_EQ(h.engine->sessions.with([&](auto& s) { return s.at(me.id).id; }), 1u);
  ScriptedPeer newcomer(PeerIdentity::fresh("New"));
  newcomer.connect(h.port());
  PairingRequester requester(newcomer);
  requester.start(PairMode::Code);
  EXPECT_EQ(h.wait_event<ev::PairRequest>().req, 2u);
}
