// Code pairings that wait for the user hold their connections: only so many
// may wait, in all and from one address; the others are refused at once and
// counted in a log line now and then; a requester that leaves ends its wait
// as a refusal; paired phones connect all along.
#include <gtest/gtest.h>

#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

class PairingLimitsTest : public ::testing::Test {
 protected:
  PairingLimitsTest()
      : h([](EngineOptions& o) {
          o.limits.pending_code_pairings = 2;
          o.limits.pending_code_pairings_per_address = 1;
          o.limits.pairing_refusal_log_period = 1500ms;
          o.timings.pair_answer = 20s;  // no wait in this test ends by time
        }) {}

  // A code pairing request from `source` that is waiting for the user.
  struct Waiting {
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<PairingRequester> requester;
    ev::PairRequest request;
  };
  Waiting wait_from(const std::string& source, const std::string& name) {
    Waiting w;
    w.peer = std::make_unique<ScriptedPeer>(PeerIdentity::fresh(name, "windows"));
    w.peer->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    w.requester = std::make_unique<PairingRequester>(*w.peer);
    w.requester->start(PairMode::Code);
    w.request = h.expect_event<ev::PairRequest>();
    EXPECT_EQ(w.request.name, name);
    return w;
  }

  // A request over the limit: answered pair_rejected at once, then closed.
  void expect_refused(const std::string& source) {
    ScriptedPeer p(PeerIdentity::fresh("Refused", "windows"));
    p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    const PeerIdentity& me = p.identity();
    p.send_plain(json::Value{{"id", me.id},
                             {"mode", "code"},
                             {"name", me.name},
                             {"nonce", crypto::base64_encode(crypto::random_bytes(32))},
                             {"platform", "windows"},
                             {"pub", crypto::base64_encode(crypto::p256_keypair().public_key)},
                             {"t", "pair"},
                             {"v", 1}});
    EXPECT_EQ(p.recv_plain(1000ms), (json::Value{{"t", "pair_rejected"}})) << source;
    p.expect_closed(1000ms);
  }

  // A paired phone opens a session (and leaves again).
  void phone_connects() {
    PeerIdentity me = PeerIdentity::fresh("Phone");
    h.add_peer(me);
    ScriptedPeer phone(me);
    phone.connect(h.port());
    phone.client_handshake();
    EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, me.id);
    phone.close();
    EXPECT_EQ(h.expect_event<ev::PeerDisconnected>().id, me.id);
  }

  EngineHarness h;
};

}  // namespace

TEST_F(PairingLimitsTest, WaitingCodePairingsAreBounded) {
  Waiting first = wait_from("127.0.0.2", "First");
  expect_refused("127.0.0.2");  // one per address
  Waiting second = wait_from("127.0.0.3", "Second");
  expect_refused("127.0.0.4");  // two in all
  phone_connects();
  h.expect_no_event(100ms);  // refusals raise nothing for the user

  // The second requester goes away: its wait ends as a refusal at once, and
  // its place is free again.
  const auto left = std::chrono::steady_clock::now();
  second.peer->close();
  EXPECT_EQ(h.expect_event<ev::PairFailed>(1000ms).reason, "对方已取消配对");
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1000ms);
  EXPECT_TRUE(h.engine->pair_waiters.with([&](auto& w) { return w.count(second.request.req) == 0; }));
  answer_pair_request(*h.engine, second.request.req, true);  // too late: nothing happens
  Waiting third = wait_from("127.0.0.4", "Third");

  // Accepted pairings still complete.
  answer_pair_request(*h.engine, third.request.req, true);
  EXPECT_TRUE(third.requester->finish());
  EXPECT_EQ(h.expect_event<ev::Paired>().name, "Third");
  answer_pair_request(*h.engine, first.request.req, true);
  EXPECT_TRUE(first.requester->finish());
  EXPECT_EQ(h.expect_event<ev::Paired>().name, "First");
  phone_connects();
  h.expect_no_event(100ms);
}

// A flood of refused requests makes one line at once, then at most one line
// per period with the count since the last one.
TEST_F(PairingLimitsTest, RefusalsAreCountedInFewLogLines) {
  Waiting a = wait_from("127.0.0.2", "A");
  Waiting b = wait_from("127.0.0.3", "B");
  for (int i = 0; i < 5; ++i) expect_refused("127.0.0.4");
  EXPECT_TRUE(h.wait_diagnostic("[engine] pairing: refused 1 request, too many were waiting"));
  EXPECT_TRUE(h.wait_diagnostic("[engine] pairing: refused 4 requests, too many were waiting"));
  std::this_thread::sleep_for(400ms);
  std::size_t lines = 0;
  for (const auto& line : h.diagnostics()) lines += line.find("pairing: refused") != std::string::npos;
  EXPECT_EQ(lines, 2u);
  // No line for a refused connection of its own.
  for (const auto& line : h.diagnostics()) EXPECT_EQ(line.find("127.0.0.4"), std::string::npos) << line;
}
