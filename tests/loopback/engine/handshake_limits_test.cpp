// Connections that are not authenticated yet are bounded, in all and from one
// address: a flood of silent connections is closed as it is accepted beyond
// the limits while a real phone still pairs and connects from elsewhere; the
// refusals are counted in one log line per period; a peer that authenticates
// gives its place back; once a burst is over, the freed memory is handed back.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/handshakes.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Polls `pred` until it holds or `limit` has passed.
template <class Pred>
bool becomes(Pred pred, Millis limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HandshakeLimitsTest : public ::testing::Test {
 protected:
  HandshakeLimitsTest()
      : h([this](EngineOptions& o) {
          o.limits.handshakes = 6;
          o.limits.handshakes_per_address = 3;
          o.limits.handshake_refusal_log_period = 3000ms;
          o.limits.handshake_burst = 5;
          o.timings.first_frame = 60s;  // silent connections stay until the test closes them
          o.trim_memory = [this] { ++trims; };
        }) {}

  // Connections that send nothing, from `source`, opened one after another
  // (the engine accepts them in this order).
  std::vector<std::unique_ptr<ScriptedPeer>> silent_from(const std::string& source, int count) {
    std::vector<std::unique_ptr<ScriptedPeer>> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(std::make_unique<ScriptedPeer>(PeerIdentity::fresh("Silent")));
      out.back()->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    }
    return out;
  }

  // Pairs a new phone by QR from 127.0.0.1 and opens its session.
  std::unique_ptr<ScriptedPeer> phone_pairs_and_connects() {
    auto phone = std::make_unique<ScriptedPeer>(PeerIdentity::fresh("Phone"));
    const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
    phone->connect(h.port());
    PairingRequester requester(*phone);
    EXPECT_TRUE(requester.pair_qr(token));
    EXPECT_EQ(h.wait_event<ev::Paired>().id, phone->identity().id);
    phone->close();
    phone->connect(h.port());
    phone->client_handshake();
    EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, phone->identity().id);
    return phone;
  }

  bool in_progress_becomes(std::size_t n, Millis limit = 10000ms) {
    return becomes([&] { return handshakes_in_progress(*h.engine) == n; }, limit);
  }

  std::atomic<int> trims{0};
  EngineHarness h;
};

}  // namespace

TEST_F(HandshakeLimitsTest, AFloodFromOneAddressIsClosedWhileARealPhonePairsAndConnects) {
  auto flood = silent_from("127.0.0.2", 20);
  // Beyond the first three, each is closed as soon as it is accepted.
  for (std::size_t i = 3; i < flood.size(); ++i) flood[i]->expect_closed(5000ms);
  // The first three were accepted before those: they are still open.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(flood[i]->wait_readable(0ms)) << i;
  EXPECT_EQ(handshakes_in_progress(*h.engine), 3u);

  // A phone from another address is not held up by them, and its live
  // session holds no place among the unauthenticated.
  auto phone = phone_pairs_and_connects();
  EXPECT_TRUE(in_progress_becomes(3));

  // One line at once, then one that counts the rest of the period.
  EXPECT_TRUE(h.wait_diagnostic("[engine] refused 1 connection: too many not yet authenticated"));
  EXPECT_TRUE(h.wait_diagnostic("[engine] refused 16 connections: too many not yet authenticated", 10000ms));
  for (const std::string& line : h.diagnostics())
    EXPECT_EQ(line.find("127.0.0.2:"), std::string::npos) << "a refused connection was logged on its own: " << line;
}

TEST_F(HandshakeLimitsTest, TheLimitInAllHoldsAndPlacesComeBackWithMemoryAfterABurst) {
  // A small group that ends changes nothing about memory.
  {
    auto few = silent_from("127.0.0.5", 2);
    EXPECT_TRUE(in_progress_becomes(2));
  }
  EXPECT_TRUE(in_progress_becomes(0));

  auto a = silent_from("127.0.0.2", 3);
  auto b = silent_from("127.0.0.3", 3);
  EXPECT_TRUE(in_progress_becomes(6));
  // Full in all: another address is refused too, a phone included.
  auto c = silent_from("127.0.0.4", 1);
  c[0]->expect_closed(5000ms);
  ScriptedPeer refused(PeerIdentity::fresh("Phone"));
  refused.connect(h.port());
  refused.expect_closed(5000ms);
  for (auto& p : a) EXPECT_FALSE(p->wait_readable(0ms));
  for (auto& p : b) EXPECT_FALSE(p->wait_readable(0ms));
  EXPECT_EQ(trims.load(), 0);

  // They end: every place is free again, and the memory is handed back once.
  a.clear();
  b.clear();
  EXPECT_TRUE(in_progress_becomes(0));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (trims.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(trims.load(), 1);

  auto phone = phone_pairs_and_connects();
  EXPECT_TRUE(in_progress_becomes(0));
  EXPECT_EQ(trims.load(), 1);
}

// The runtime destroys the connections it still holds: their places are
// given back without handing work to the pool, which is gone by then.
TEST(HandshakeTeardown, AnEngineDestroyedDuringABurstHandsNoWorkToItsStoppedPool) {
  std::atomic<int> trims{0};
  auto h = std::make_unique<EngineHarness>([&](EngineOptions& o) {
    o.limits.handshake_burst = 2;
    o.timings.first_frame = 60s;
    o.trim_memory = [&] { ++trims; };
  });
  std::vector<std::unique_ptr<ScriptedPeer>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<ScriptedPeer>(PeerIdentity::fresh("Silent")));
    silent.back()->connect(h->port());
  }
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h->engine) == 3; }));
  h.reset();
  EXPECT_EQ(trims.load(), 0);
}
