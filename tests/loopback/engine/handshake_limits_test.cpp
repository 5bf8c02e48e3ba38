// Connections that are not authenticated yet are bounded, in all and from one
// address, and a newcomer is let in while another stands after it: one from a
// failing address before one from an address that is not, one without a claim
// in its time before one with, one that has had its time before one that has
// not, the busiest address, the least advanced, the oldest. Claims (a hello
// naming a paired device, a QR or code pairing) come from bounded shares, and
// a claim over its share takes the place only of one that had its time or
// comes from a failing address (a hello from its device's last address, of
// any hello from elsewhere); a refused pairing costs no key agreement. Nearly
// full, silent ones get a shorter limit for their first frame. Closed
// connections are counted in one log line per period; a peer that
// authenticates gives its place back; once a burst is over, the freed memory
// is handed back. The flood tests of every shape are in admission_test.cpp.
#include <atomic>
#include <iostream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/handshakes.hpp"
#include "core/protocol/blocking_io.hpp"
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

// True while the engine has not closed the connection; what it sent (a hello
// answer, its auth) is read and dropped.
bool open_after_reading(ScriptedPeer& p) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(p.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// True once the engine closes the connection within `limit`; what it sent
// before is read and dropped.
bool closes(ScriptedPeer& p, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !p.wait_readable(left)) return false;
    const ssize_t n = ::recv(p.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

class HandshakeLimitsTest : public ::testing::Test {
 protected:
  explicit HandshakeLimitsTest(std::function<void(EngineOptions&)> more = {})
      : h([this, more](EngineOptions& o) {
          o.limits.handshakes = 6;
          o.limits.handshakes_per_address = 3;
          o.limits.handshake_close_log_period = 3000ms;
          o.limits.handshake_burst = 5;
          // Everyone has had its time at once: the order among those that did.
          o.timings.first_frame_grace = 0ms;
          o.timings.auth_grace = 0ms;
          o.timings.long_auth_grace = 0ms;
          // Connections stay until the test closes them or they make room.
          o.timings.first_frame = 60s;
          o.timings.peer_auth = 60s;
          o.trim_memory = [this] { ++trims; };
          if (more) more(o);
        }) {}

  std::unique_ptr<ScriptedPeer> silent(const std::string& source) {
    auto peer = std::make_unique<ScriptedPeer>(PeerIdentity::fresh("Silent"));
    peer->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    return peer;
  }

  // Connections that send nothing, from `source`, opened one after another
  // (the engine accepts them in this order).
  std::vector<std::unique_ptr<ScriptedPeer>> silent_from(const std::string& source, int count) {
    std::vector<std::unique_ptr<ScriptedPeer>> out;
    for (int i = 0; i < count; ++i) out.push_back(silent(source));
    return out;
  }

  // A paired phone's hello from `source`, answered, with its auth not sent yet.
  std::unique_ptr<ScriptedPeer> hello_from(const PeerIdentity& me, const std::string& source) {
    auto phone = std::make_unique<ScriptedPeer>(me);
    phone->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    phone->send_hello();
    phone->read_hello_answer();
    phone->start_sealed(Role::Client);
    phone->read_auth();
    return phone;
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

  static bool still_open(ScriptedPeer& p) { return open_after_reading(p); }

  std::atomic<int> trims{0};
  EngineHarness h;
};

}  // namespace

TEST_F(HandshakeLimitsTest, AFloodFromOneAddressMakesRoomWithinItselfWhileARealPhonePairsAndConnects) {
  auto flood = silent_from("127.0.0.2", 20);
  // Each one beyond the third closes the oldest of its address: the last
  // three stay, in the order they came.
  for (std::size_t i = 0; i < 17; ++i) flood[i]->expect_closed(5000ms);
  for (std::size_t i = 17; i < flood.size(); ++i) EXPECT_TRUE(still_open(*flood[i])) << i;
  EXPECT_EQ(handshakes_in_progress(*h.engine), 3u);

  // A phone from another address is not held up by them, and its live
  // session holds no place among the unauthenticated.
  auto phone = phone_pairs_and_connects();
  EXPECT_TRUE(in_progress_becomes(3));

  // One line at once, then one that counts the rest of the period.
  EXPECT_TRUE(h.wait_diagnostic("[engine] closed 1 connection: too many not yet authenticated"));
  EXPECT_TRUE(h.wait_diagnostic("[engine] closed 16 connections: too many not yet authenticated", 10000ms));
  for (const std::string& line : h.diagnostics())
    EXPECT_EQ(line.find("127.0.0.2:"), std::string::npos) << "a closed connection was logged on its own: " << line;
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
  // Full in all: a newcomer from another address is let in, and the oldest
  // of the addresses holding the most makes room; then the other address.
  auto c = silent("127.0.0.4");
  a[0]->expect_closed(5000ms);
  auto d = silent("127.0.0.1");
  b[0]->expect_closed(5000ms);
  EXPECT_TRUE(in_progress_becomes(6));
  for (auto* p : {a[1].get(), a[2].get(), b[1].get(), b[2].get(), c.get(), d.get()}) EXPECT_TRUE(still_open(*p));
  EXPECT_EQ(trims.load(), 0);

  // They end: every place is free again, and the memory is handed back once.
  a.clear();
  b.clear();
  c.reset();
  d.reset();
  EXPECT_TRUE(in_progress_becomes(0));
  EXPECT_TRUE(becomes([&] { return trims.load() > 0; }));
  EXPECT_EQ(trims.load(), 1);

  auto phone = phone_pairs_and_connects();
  EXPECT_TRUE(in_progress_becomes(0));
  EXPECT_EQ(trims.load(), 1);
}

namespace {

class HandshakePressureTest : public HandshakeLimitsTest {
 protected:
  HandshakePressureTest()
      : HandshakeLimitsTest([](EngineOptions& o) {
          o.limits.handshake_pressure = 4;
          o.timings.first_frame_under_pressure = 300ms;
        }) {}
};

}  // namespace

// From four places on, a connection that has not sent its first frame within
// the shorter limit is closed, the oldest first and only as many as take the
// pressure off; a connection past its first frame keeps the ordinary limits.
TEST_F(HandshakePressureTest, SilentOnesGetTheShorterLimitOnlyWhileThePlacesAreNearlyAllTaken) {
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);
  auto phone = hello_from(me, "127.0.0.4");
  auto a = silent_from("127.0.0.2", 2);
  ASSERT_TRUE(in_progress_becomes(3));
  // A fourth place: the oldest silent one goes once it is over the shorter
  // limit, the older hello stays, and three places are no pressure any more.
  auto b = silent("127.0.0.3");
  a[0]->expect_closed(5000ms);
  EXPECT_TRUE(h.wait_diagnostic("[engine] closed 1 connection: too many not yet authenticated"));
  EXPECT_TRUE(in_progress_becomes(3));
  EXPECT_TRUE(still_open(*a[1]));
  EXPECT_TRUE(still_open(*b));
  EXPECT_TRUE(still_open(*phone));

  // Four again: the next oldest goes.
  auto c = silent("127.0.0.5");
  a[1]->expect_closed(5000ms);
  EXPECT_TRUE(in_progress_becomes(3));
  EXPECT_TRUE(still_open(*b));
  EXPECT_TRUE(still_open(*c));

  // The hello, over the shorter limit all along, completes its session.
  phone->send_auth();
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
  EXPECT_TRUE(in_progress_becomes(2));
}

namespace {

// Silent connections stay within their grace for the whole test; a paired
// hello has had its time to send `auth` at once (Graces) or never (hellos in
// progress for the whole test).
class HandshakeGraceTest : public HandshakeLimitsTest {
 protected:
  explicit HandshakeGraceTest(Millis auth_grace, std::size_t hellos_per_id = rt::Limits{}.hellos_per_paired_id)
      : HandshakeLimitsTest([auth_grace, hellos_per_id](EngineOptions& o) {
          o.timings.first_frame_grace = 60s;
          o.timings.auth_grace = auth_grace;
          o.timings.long_auth_grace = auth_grace;
          o.limits.hellos_per_paired_id = hellos_per_id;
        }) {}
};

class HelloOverdueTest : public HandshakeGraceTest {
 protected:
  HelloOverdueTest() : HandshakeGraceTest(0ms) {}
};

class HelloInProgressTest : public HandshakeGraceTest {
 protected:
  HelloInProgressTest() : HandshakeGraceTest(60s, 2) {}
};

}  // namespace

// Every place is taken by hellos that had their time to authenticate and by a
// connection just accepted: a newcomer closes a hello, not the connection
// that had no time to send its first frame.
TEST_F(HelloOverdueTest, AConnectionWithinItsFirstFrameGraceIsNotTheOneThatMakesRoom) {
  std::vector<PeerIdentity> phones;
  std::vector<std::unique_ptr<ScriptedPeer>> hellos;
  for (int i = 0; i < 5; ++i) {
    phones.push_back(PeerIdentity::fresh("Phone " + std::to_string(i), "android"));
    h.add_peer(phones.back());
    hellos.push_back(hello_from(phones.back(), "127.0.0." + std::to_string(2 + i)));
  }
  // A paired phone's connection, accepted but not yet past its first frame.
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);
  ScriptedPeer young(me);
  young.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.8");
  ASSERT_TRUE(in_progress_becomes(6));

  auto newcomer = silent("127.0.0.9");
  hellos[0]->expect_closed(5000ms);
  auto next = silent("127.0.0.10");
  hellos[1]->expect_closed(5000ms);
  EXPECT_TRUE(in_progress_becomes(6));
  EXPECT_TRUE(still_open(young));
  EXPECT_TRUE(still_open(*newcomer));

  ASSERT_NO_THROW(young.client_handshake());
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
  EXPECT_TRUE(in_progress_becomes(5));
}

// A device's id travels in plain text: hellos naming it hold at most two
// places (here) before its auth. Its hello from the address it last proved
// its key from never gives way to them and takes the place of one of them;
// among those from elsewhere, a newer one from an address with no more
// failures takes the place of the older. Each close is counted, none has a
// line.
TEST_F(HelloInProgressTest, HellosNamingOneDeviceHoldFewPlacesAndTheDevicesOwnAddressComesFirst) {
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  auto real = hello_from(me, "127.0.0.1");
  auto spoof_a = hello_from(me, "127.0.0.2");
  auto spoof_b = hello_from(me, "127.0.0.3");
  EXPECT_TRUE(closes(*spoof_a, 5000ms));
  EXPECT_TRUE(still_open(*real));
  EXPECT_TRUE(still_open(*spoof_b));
  auto spoof_c = hello_from(me, "127.0.0.4");
  EXPECT_TRUE(closes(*spoof_b, 5000ms));
  EXPECT_TRUE(still_open(*real));

  real->send_auth();
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
  EXPECT_TRUE(in_progress_becomes(1));

  // Its place is free again: a hello from elsewhere takes it; the device's
  // next hello from its own address then makes the older of the two leave.
  auto spoof_d = hello_from(me, "127.0.0.5");
  EXPECT_TRUE(in_progress_becomes(2));
  auto again = hello_from(me, "127.0.0.1");
  EXPECT_TRUE(closes(*spoof_c, 5000ms));
  EXPECT_TRUE(still_open(*spoof_d));
  again->send_auth();
  EXPECT_TRUE(becomes([&] { return connected_peers(*h.engine).size() == 1 && handshakes_in_progress(*h.engine) == 1; }));
  again->send(json::Value{{"t", "ping"}});
  EXPECT_NO_THROW(again->expect("pong"));

  EXPECT_TRUE(h.wait_diagnostic("[engine] closed 1 connection: too many not yet authenticated"));
  for (const std::string& line : h.diagnostics())
    EXPECT_EQ(line.find("[engine] 127.0.0."), std::string::npos) << "a connection had a line of its own: " << line;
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


namespace {

// A pair request of `mode` from `source`, with a fresh key and nonce.
std::unique_ptr<ScriptedPeer> pair_request_from(std::uint16_t port, const std::string& source, const char* mode) {
  auto p = std::make_unique<ScriptedPeer>(PeerIdentity::fresh("Requester", "android"));
  p->connect(port, DEFAULT_LIMIT, "127.0.0.1", source);
  p->send_plain(json::Value{{"id", p->identity().id},
                            {"mode", mode},
                            {"name", "Requester"},
                            {"nonce", crypto::base64_encode(crypto::random_bytes(32))},
                            {"platform", "android"},
                            {"pub", crypto::base64_encode(crypto::p256_keypair().public_key)},
                            {"t", "pair"},
                            {"v", 1}});
  return p;
}

// Gives `source` `n` more failures: connections from it that end without
// what they came for (here: silent ones that leave).
void fail_from(EngineHarness& h, const std::string& source, int n) {
  const double before = address_failures(*h.engine, source);
  for (int i = 0; i < n; ++i) {
    ScriptedPeer p(PeerIdentity::fresh("Leaver"));
    p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
  }
  ASSERT_TRUE(becomes([&] { return address_failures(*h.engine, source) >= before + n - 0.1; }))
      << source << " has " << address_failures(*h.engine, source);
}

// Makes `source` failing.
void make_failing(EngineHarness& h, const std::string& source) {
  fail_from(h, source, 2);
  ASSERT_TRUE(address_failing(*h.engine, source)) << source;
}

// Nothing has had its time while a test runs, unless it waits for it.
class HandshakeOrderTest : public HandshakeLimitsTest {
 protected:
  explicit HandshakeOrderTest(std::function<void(EngineOptions&)> more = {})
      : HandshakeLimitsTest([more](EngineOptions& o) {
          o.timings.first_frame_grace = 60s;
          o.timings.auth_grace = 60s;
          o.timings.long_auth_grace = 60s;
          o.timings.failure_half_life = 600s;
          if (more) more(o);
        }) {}
};

}  // namespace

// Six places, three per address. A connection from a failing address leaves
// first, however young; then, among those without a claim, the busiest
// address, the oldest; a claim in its time stays throughout.
TEST_F(HandshakeOrderTest, AFailingAddressLeavesFirstThenTheBusiestThenTheOldestAndClaimsInTheirTimeStay) {
  make_failing(h, "127.0.0.5");
  ASSERT_TRUE(in_progress_becomes(0));
  auto claim = pair_request_from(h.port(), "127.0.0.2", "qr");
  EXPECT_EQ(claim->recv_plain()["t"], "pair");  // answered: it waits for its proof
  auto s1 = silent("127.0.0.3");
  auto s2 = silent("127.0.0.3");
  auto s3 = silent("127.0.0.4");
  auto s4 = silent("127.0.0.4");
  auto f = silent("127.0.0.5");
  ASSERT_TRUE(in_progress_becomes(6));

  auto n1 = silent("127.0.0.6");
  f->expect_closed(5000ms);  // the youngest, from the failing address
  auto n2 = silent("127.0.0.7");
  s1->expect_closed(5000ms);  // .3 and .4 hold two each: the older of .3
  auto n3 = silent("127.0.0.8");
  s3->expect_closed(5000ms);  // .4 holds two
  auto n4 = silent("127.0.0.9");
  s2->expect_closed(5000ms);  // one each now: the oldest without a claim
  EXPECT_TRUE(in_progress_becomes(6));
  for (auto* p : {claim.get(), s4.get(), n1.get(), n2.get(), n3.get(), n4.get()}) EXPECT_TRUE(still_open(*p));
}

// Every place holds a claim in its time: a newcomer stands last and is closed
// at once; the claims go on.
TEST_F(HandshakeOrderTest, WhenOnlyClaimsInTheirTimeAreLeftTheNewcomerIsClosed) {
  std::vector<std::unique_ptr<ScriptedPeer>> hellos;
  for (int i = 0; i < 6; ++i) {
    PeerIdentity phone = PeerIdentity::fresh("Phone " + std::to_string(i), "android");
    h.add_peer(phone);
    hellos.push_back(hello_from(phone, "127.0.0." + std::to_string(2 + i)));
  }
  ASSERT_TRUE(in_progress_becomes(6));
  auto newcomer = silent("127.0.0.9");
  newcomer->expect_closed(5000ms);
  for (auto& p : hellos) EXPECT_TRUE(still_open(*p));
  EXPECT_TRUE(h.wait_diagnostic("[engine] closed 1 connection: too many not yet authenticated"));
}

// Everyone has had its time (HandshakeLimitsTest): silent ones leave before
// claims of the same address, the oldest first.
TEST_F(HandshakeLimitsTest, AmongThoseThatHadTheirTimeTheLeastAdvancedLeavesFirst) {
  auto claim = pair_request_from(h.port(), "127.0.0.2", "qr");
  EXPECT_EQ(claim->recv_plain()["t"], "pair");
  auto s1 = silent("127.0.0.2");
  auto s2 = silent("127.0.0.2");
  auto newcomer = silent("127.0.0.2");  // the address holds its three
  s1->expect_closed(5000ms);
  auto next = silent("127.0.0.2");
  s2->expect_closed(5000ms);
  EXPECT_TRUE(still_open(*claim));
  EXPECT_TRUE(still_open(*newcomer));
  EXPECT_TRUE(still_open(*next));
}

namespace {

// The holder of the one place: from an address that never failed, that
// failed once (not failing), or a failing one, in its time, past the short
// time only, or past the long one too; or the device's hello from its last
// address, in its time, while that address is not failing and once it has
// started failing.
enum class Holder {
  clean_in_time,
  failed_once_in_time,
  failing_in_time,
  had_its_time,
  clean_past_short_time,
  failing_past_short_time,
  home_in_time,
  home_gone_failing
};
// The newcomer: from an address that never failed, that failed once, a
// failing one, the device's last one or that one failing.
enum class Newcomer { clean, failed_once, failing, home, failing_home };

struct ClaimCase {
  const char* what;
  Claim kind;  // hello or qr_pairing
  Holder holder;
  Newcomer newcomer;
  bool takes_the_place;
};

bool waits_past_short_time(Holder holder) {
  return holder == Holder::had_its_time || holder == Holder::clean_past_short_time ||
         holder == Holder::failing_past_short_time;
}

// One place for a QR pairing and one for hellos naming the device; the
// short time (and, when the holder had all of its time, the long one) is
// 400 ms when the case waits for it to pass.
class ClaimShareTest : public ::testing::TestWithParam<ClaimCase> {
 protected:
  ClaimShareTest()
      : h([this](EngineOptions& o) {
          const Holder holder = GetParam().holder;
          o.timings.first_frame = 60s;
          o.timings.peer_auth = 60s;
          o.timings.auth_grace = waits_past_short_time(holder) ? 400ms : 60s;
          o.timings.long_auth_grace = holder == Holder::had_its_time ? 400ms : 60s;
          o.timings.failure_half_life = 600s;
          o.limits.qr_pairings = 1;
          o.limits.hellos_per_paired_id = 1;
          o.pairing_ephemeral = counted_ephemeral(answered);
        }) {}

  // The claim of the case's kind from `source`; true when it was answered
  // (it holds its claim), false when refused.
  bool claim_from(const std::string& source, std::unique_ptr<ScriptedPeer>& out) {
    if (GetParam().kind == Claim::qr_pairing) {
      out = pair_request_from(h.port(), source, "qr");
      return out->recv_plain()["t"] == "pair";  // else pair_rejected
    }
    out = std::make_unique<ScriptedPeer>(me);
    out->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
    out->send_hello();
    try {
      out->read_hello_answer();
      return true;
    } catch (const std::exception&) {
      return false;  // closed without an answer
    }
  }

  std::atomic<int> answered{0};  // pair requests answered with a key of this PC's
  EngineHarness h;
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
};

std::string claim_case_name(const ::testing::TestParamInfo<ClaimCase>& info) { return info.param.what; }

}  // namespace

// A claim over its share takes the place of one that has had its time: the
// long time from an address that is not failing, the short one from a failing
// address. Of one in its time only when its own address is not failing and has
// no more failures than the holder's, or when it is the device's hello from its
// last address. That hello is no exception
// once that address is failing; before, it never gives way in its time. A
// refused pairing is answered before any key of this PC's is made.
TEST_P(ClaimShareTest, AClaimOverItsShareTakesThePlaceOfOneThatGivesWay) {
  const ClaimCase c = GetParam();
  h.add_peer(me, "127.0.0.1");
  const bool home_holder = c.holder == Holder::home_in_time || c.holder == Holder::home_gone_failing;
  const std::string holder_source = home_holder ? "127.0.0.1" : "127.0.0.2";
  const bool home_newcomer = c.newcomer == Newcomer::home || c.newcomer == Newcomer::failing_home;
  const std::string newcomer_source = home_newcomer ? "127.0.0.1" : "127.0.0.3";
  if (c.holder == Holder::failing_in_time || c.holder == Holder::failing_past_short_time)
    make_failing(h, holder_source);
  if (c.holder == Holder::failed_once_in_time) fail_from(h, holder_source, 1);
  if (c.newcomer == Newcomer::failing || c.newcomer == Newcomer::failing_home) make_failing(h, newcomer_source);
  if (c.newcomer == Newcomer::failed_once) fail_from(h, newcomer_source, 1);
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 0; }));

  std::unique_ptr<ScriptedPeer> holder;
  ASSERT_TRUE(claim_from(holder_source, holder));
  ASSERT_TRUE(becomes([&] { return claims_held(*h.engine, c.kind) == 1; }));
  if (c.holder == Holder::home_gone_failing) make_failing(h, holder_source);
  if (waits_past_short_time(c.holder)) std::this_thread::sleep_for(500ms);  // past its 400 ms
  const int answered_before = answered.load();

  std::unique_ptr<ScriptedPeer> newcomer;
  EXPECT_EQ(claim_from(newcomer_source, newcomer), c.takes_the_place);
  if (c.takes_the_place) {
    EXPECT_TRUE(closes(*holder, 5000ms));
    EXPECT_TRUE(open_after_reading(*newcomer));
  } else {
    EXPECT_TRUE(closes(*newcomer, 5000ms));
    EXPECT_TRUE(open_after_reading(*holder));
    EXPECT_EQ(answered.load(), answered_before);
  }
  EXPECT_EQ(claims_held(*h.engine, c.kind), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimShareTest,
    ::testing::Values(
        ClaimCase{"QrInItsTimeGivesWayToOneWithNoMoreFailures", Claim::qr_pairing, Holder::clean_in_time,
                  Newcomer::clean, true},
        ClaimCase{"QrInItsTimeGivesWayToOneFromACleanerAddress", Claim::qr_pairing, Holder::failed_once_in_time,
                  Newcomer::clean, true},
        ClaimCase{"QrInItsTimeGivesNoWayToOneWithMoreFailures", Claim::qr_pairing, Holder::clean_in_time,
                  Newcomer::failed_once, false},
        ClaimCase{"QrFromAFailingAddressTakesNoPlaceInItsTime", Claim::qr_pairing, Holder::clean_in_time,
                  Newcomer::failing, false},
        ClaimCase{"QrFromAFailingAddressTakesNoPlaceOfAnotherFailingOne", Claim::qr_pairing,
                  Holder::failing_in_time, Newcomer::failing, false},
        ClaimCase{"QrThatHadItsTimeGivesWayToAnyone", Claim::qr_pairing, Holder::had_its_time, Newcomer::failing,
                  true},
        ClaimCase{"HelloInItsTimeGivesWayToOneWithNoMoreFailures", Claim::hello, Holder::clean_in_time,
                  Newcomer::clean, true},
        ClaimCase{"HelloInItsTimeGivesWayToOneFromACleanerAddress", Claim::hello, Holder::failed_once_in_time,
                  Newcomer::clean, true},
        ClaimCase{"HelloInItsTimeGivesNoWayToOneWithMoreFailures", Claim::hello, Holder::clean_in_time,
                  Newcomer::failed_once, false},
        ClaimCase{"HelloFromAFailingAddressTakesNoPlaceInItsTime", Claim::hello, Holder::clean_in_time,
                  Newcomer::failing, false},
        ClaimCase{"HelloFromAFailingAddressTakesNoPlaceOfAnotherFailingOne", Claim::hello, Holder::failing_in_time,
                  Newcomer::failing, false},
        ClaimCase{"HelloThatHadItsTimeGivesWayToAnyone", Claim::hello, Holder::had_its_time, Newcomer::failing, true},
        ClaimCase{"HelloFromTheLastAddressNeverGivesWayInItsTime", Claim::hello, Holder::home_in_time,
                  Newcomer::clean, false},
        ClaimCase{"HelloFromTheLastAddressTakesThePlaceOfOneFromElsewhere", Claim::hello, Holder::clean_in_time,
                  Newcomer::home, true},
        ClaimCase{"HelloFromAFailingLastAddressTakesNoPlaceInItsTime", Claim::hello, Holder::clean_in_time,
                  Newcomer::failing_home, false},
        ClaimCase{"HelloFromTheLastAddressGivesWayOnceThatAddressIsFailing", Claim::hello,
                  Holder::home_gone_failing, Newcomer::clean, true},
        ClaimCase{"QrFromAnAddressNotFailingKeepsItsLongTime", Claim::qr_pairing, Holder::clean_past_short_time,
                  Newcomer::failing, false},
        ClaimCase{"HelloFromAnAddressNotFailingKeepsItsLongTime", Claim::hello, Holder::clean_past_short_time,
                  Newcomer::failing, false},
        ClaimCase{"QrFromAFailingAddressHasTheShortTimeOnly", Claim::qr_pairing, Holder::failing_past_short_time,
                  Newcomer::failing, true},
        ClaimCase{"HelloFromAFailingAddressHasTheShortTimeOnly", Claim::hello, Holder::failing_past_short_time,
                  Newcomer::failing, true}),
    claim_case_name);

namespace {

struct HomeCase {
  const char* what;
  // Makes `me` a paired device whose last address is 127.0.0.1.
  std::function<void(EngineHarness&, PeerIdentity&)> home;
};

// Pairs `me` by QR from 127.0.0.1, naming `port` as its own when given.
void pair_here(EngineHarness& h, PeerIdentity& me, std::optional<std::uint64_t> port) {
  ScriptedPeer p(me);
  const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
  p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.1");
  PairPlan plan;
  plan.port = port;
  ASSERT_TRUE(PairingRequester(p).pair_qr(token, plan));
  EXPECT_EQ(h.wait_event<ev::Paired>().id, me.id);
  me = p.identity();  // with the key it was given
}

}  // namespace

// Several devices at one address (behind one router, or the test phones of
// one machine) each know their way home, however that address was learned:
// paired just now (with or without a port of their own), stored from an
// earlier run, authenticated earlier in this one. Their hellos from there
// hold no share of the claims from elsewhere, so none of them makes another
// leave, even one share per address.
TEST(HandshakeHome, EachDeviceAtTheAddressItLastProvedItsKeyFromKeepsItsPlace) {
  const HomeCase cases[] = {
      {"paired just now", [](EngineHarness& h, PeerIdentity& me) { pair_here(h, me, std::nullopt); }},
      {"paired just now, naming its port", [](EngineHarness& h, PeerIdentity& me) { pair_here(h, me, 5555); }},
      {"a phone stored with its address", [](EngineHarness& h, PeerIdentity& me) { h.add_peer(me, "127.0.0.1"); }},
      {"a phone stored with its address and port",
       [](EngineHarness& h, PeerIdentity& me) { h.add_peer(me, "127.0.0.1:5555"); }},
      {"a PC stored with where it listens",
       [](EngineHarness& h, PeerIdentity& me) {
         me.platform = "windows";
         h.add_peer(me, "127.0.0.1:53317");
       }},
      {"authenticated earlier in this run",
       [](EngineHarness& h, PeerIdentity& me) {
         h.add_peer(me);
         ScriptedPeer p(me);
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.1");
         p.client_handshake();
         EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
         p.close();
         EXPECT_EQ(h.wait_event<ev::PeerDisconnected>().id, me.id);
       }},
  };
  // Each case on an engine of its own; a fatal failure ends only its case.
  for (const HomeCase& c : cases) [&] {
    SCOPED_TRACE(c.what);
    EngineHarness h([](EngineOptions& o) {
      o.timings.first_frame = 60s;
      o.timings.peer_auth = 60s;
      o.timings.auth_grace = 60s;
      o.timings.long_auth_grace = 60s;
      o.limits.claims_per_address = 1;
    });
    std::vector<PeerIdentity> devices;
    for (int i = 0; i < 3; ++i) {
      devices.push_back(PeerIdentity::fresh("Phone " + std::to_string(i), "android"));
      c.home(h, devices.back());
    }
    ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 0; }));

    // All three hellos answered and waiting for their auth at once.
    std::vector<std::unique_ptr<ScriptedPeer>> hellos;
    for (const PeerIdentity& me : devices) {
      auto p = std::make_unique<ScriptedPeer>(me);
      p->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.1");
      ASSERT_NO_THROW({
        p->send_hello();
        p->read_hello_answer();
        p->start_sealed(Role::Client);
        p->read_auth();
      });
      hellos.push_back(std::move(p));
    }
    ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 3; }));
    for (auto& p : hellos) EXPECT_TRUE(open_after_reading(*p));
    for (std::size_t i = 0; i < hellos.size(); ++i) {
      ASSERT_NO_THROW(hellos[i]->send_auth());
      EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, devices[i].id);
    }
    EXPECT_EQ(connected_peers(*h.engine).size(), 3u);
  }();
}

namespace {

class HandshakeShelterTest : public HandshakeOrderTest {
 protected:
  HandshakeShelterTest() : HandshakeOrderTest([](EngineOptions& o) { o.limits.hellos_per_paired_id = 3; }) {}
};

}  // namespace

// Anyone at a device's last address can send its hello: two of them at once
// are sheltered, and any more give way as hellos from elsewhere do. Here three
// hellos naming the device: the third from its last address gives way to a
// hello from elsewhere, which gives way to the next; the sheltered two never
// do, and complete their sessions.
TEST_F(HandshakeShelterTest, TwoHellosFromTheLastAddressAreShelteredAtOnceAndMoreGiveWay) {
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  auto first = hello_from(me, "127.0.0.1");
  auto second = hello_from(me, "127.0.0.1");
  auto third = hello_from(me, "127.0.0.1");
  ASSERT_TRUE(becomes([&] { return claims_held(*h.engine, Claim::hello) == 3; }));
  auto elsewhere = hello_from(me, "127.0.0.5");
  EXPECT_TRUE(closes(*third, 5000ms));
  auto further = hello_from(me, "127.0.0.6");
  EXPECT_TRUE(closes(*elsewhere, 5000ms));
  EXPECT_TRUE(open_after_reading(*further));

  for (auto* p : {first.get(), second.get()}) {
    ASSERT_TRUE(open_after_reading(*p));
    p->send_auth();
    EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
    p->send(json::Value{{"t", "ping"}});
    EXPECT_NO_THROW(p->expect("pong"));
  }
}

namespace {

struct FailureCase {
  const char* what;
  std::function<void(EngineHarness&, const PeerIdentity&, const std::string&)> connection;
  bool counts;
};

}  // namespace

// What counts as a failure of an address: a connection that ends without
// authenticating or without what it came for. Two of them within a half-life
// make it failing; it is failing no more once they have faded (half-life 2 s
// here).
TEST(AddressFailures, OnlyConnectionsThatEndWithoutWhatTheyCameForCountAndTheyFade) {
  const FailureCase cases[] = {
      {"a session", [](EngineHarness& h, const PeerIdentity& me, const std::string& source) {
         ScriptedPeer p(me);
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
         p.client_handshake();
         h.wait_event<ev::PeerConnected>();
       }, false},
      {"a probe", [](EngineHarness& h, const PeerIdentity&, const std::string& source) {
         ScriptedPeer p(PeerIdentity::fresh());
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
         p.send_plain(json::Value{{"id", "probe"}, {"t", "hello"}, {"v", 1}});
         p.recv_plain();
         p.expect_closed();
       }, false},
      {"a QR pairing", [](EngineHarness& h, const PeerIdentity&, const std::string& source) {
         ScriptedPeer p(PeerIdentity::fresh("New", "android"));
         const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
         EXPECT_TRUE(PairingRequester(p).pair_qr(token));
         h.wait_event<ev::Paired>();
       }, false},
      {"a silent one that leaves", [](EngineHarness& h, const PeerIdentity&, const std::string& source) {
         ScriptedPeer p(PeerIdentity::fresh());
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
       }, true},
      {"an unknown id", [](EngineHarness& h, const PeerIdentity&, const std::string& source) {
         ScriptedPeer p(PeerIdentity::fresh());
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
         p.send_hello();
         p.recv_plain();
         p.expect_closed();
       }, true},
      {"a hello that never authenticates", [](EngineHarness& h, const PeerIdentity& me, const std::string& source) {
         ScriptedPeer p(me);
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
         p.send_hello();
         p.read_hello_answer();
       }, true},
      {"a QR pairing with a wrong proof", [](EngineHarness& h, const PeerIdentity&, const std::string& source) {
         ScriptedPeer p(PeerIdentity::fresh("New", "android"));
         p.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
         EXPECT_FALSE(PairingRequester(p).pair_qr(crypto::random_bytes(32)));
       }, true},
  };
  int n = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h([](EngineOptions& o) { o.timings.failure_half_life = 2000ms; });
    const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
    h.add_peer(me);
    const std::string source = "127.0.2." + std::to_string(++n);
    for (int i = 0; i < 3; ++i) {
      c.connection(h, me, source);
      // One that exchanged frames was taken in: its place goes once it ended.
      ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 0; }));
      if (!c.counts) {
        EXPECT_FALSE(address_failing(*h.engine, source)) << i;
      }
    }
    if (!c.counts) continue;
    EXPECT_TRUE(becomes([&] { return address_failing(*h.engine, source); }, 10000ms));
    // Three failures fade within two half-lives; nothing new comes.
    EXPECT_TRUE(becomes([&] { return !address_failing(*h.engine, source); }, 10000ms));
  }
}

namespace {

// What is pushed out: a QR pairing or a hello naming the device (one place
// for each), or a silent connection (one place in all), from an address that
// failed once.
enum class Pushed { qr_pairing, hello, silent };

struct PayCase {
  const char* what;
  Pushed pushed;
  bool in_its_time;  // else everyone has had its time at once
  bool newcomer_succeeds;  // pairs or authenticates; else it leaves
};

class PushOutTest : public ::testing::TestWithParam<PayCase> {
 protected:
  PushOutTest()
      : h([](EngineOptions& o) {
          const PayCase c = GetParam();
          const Millis time = c.in_its_time ? Millis(60s) : Millis(0);
          o.timings.first_frame = 60s;
          o.timings.peer_auth = 60s;
          o.timings.first_frame_grace = time;
          o.timings.auth_grace = time;
          o.timings.long_auth_grace = time;
          o.timings.failure_half_life = 600s;
          o.limits.qr_pairings = 1;
          o.limits.hellos_per_paired_id = 1;
          if (c.pushed == Pushed::silent) o.limits.handshakes = 1;
        }) {}

  EngineHarness h;
};

std::string pay_case_name(const ::testing::TestParamInfo<PayCase>& info) { return info.param.what; }

}  // namespace

// Who pays for a push-out. A claim pushed out in its time counts no failure
// of its own, so that a slow phone pushed out now and then is not made
// failing; the newcomer that took its place carries that failure and counts
// it, with its own, for its own address only if it too ends without what it
// came for. A claim pushed out once it had its time counts its failure, and so
// does a connection pushed out before it claimed, even within its grace: a
// flood reopens those faster than they send a frame, and its addresses must
// fail as they go.
TEST_P(PushOutTest, AClaimPushedOutInItsTimeIsPaidForByThePusherOnlyIfThatFails) {
  const PayCase c = GetParam();
  const std::string victim_source = "127.0.2.1";
  const std::string newcomer_source = "127.0.2.2";
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  fail_from(h, victim_source, 1);
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 0; }));

  std::unique_ptr<ScriptedPeer> victim;
  if (c.pushed == Pushed::qr_pairing) {
    victim = pair_request_from(h.port(), victim_source, "qr");
    ASSERT_EQ(victim->recv_plain()["t"], "pair");
  } else {
    victim = std::make_unique<ScriptedPeer>(me);
    victim->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", victim_source);
    if (c.pushed == Pushed::hello) {
      victim->send_hello();
      ASSERT_NO_THROW(victim->read_hello_answer());
    }
  }
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 1; }));

  if (c.pushed == Pushed::qr_pairing) {
    ScriptedPeer newcomer(PeerIdentity::fresh("New phone", "android"));
    const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
    newcomer.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", newcomer_source);
    PairingRequester requester(newcomer);
    ASSERT_NO_THROW(requester.start(PairMode::Qr));
    EXPECT_TRUE(closes(*victim, 5000ms));
    if (c.newcomer_succeeds) {
      requester.send_proof(token);
      EXPECT_TRUE(requester.finish());
    }
  } else {
    ScriptedPeer newcomer(me);
    newcomer.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", newcomer_source);
    ASSERT_NO_THROW({
      newcomer.send_hello();
      newcomer.read_hello_answer();
      newcomer.start_sealed(Role::Client);
      newcomer.read_auth();
    });
    EXPECT_TRUE(closes(*victim, 5000ms));
    if (c.newcomer_succeeds) {
      newcomer.send_auth();
      EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
    }
  }
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 0; }));

  const bool excused = c.in_its_time && c.pushed != Pushed::silent;
  const double victim_owes = excused ? 1 : 2;  // with the one it had
  const double newcomer_owes = c.newcomer_succeeds ? 0 : excused ? 2 : 1;
  EXPECT_NEAR(address_failures(*h.engine, victim_source), victim_owes, 0.05);
  EXPECT_NEAR(address_failures(*h.engine, newcomer_source), newcomer_owes, 0.05);
  EXPECT_EQ(address_failing(*h.engine, victim_source), !excused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushOutTest,
    ::testing::Values(PayCase{"QrPairingInItsTimeByOneThatPairs", Pushed::qr_pairing, true, true},
                      PayCase{"QrPairingInItsTimeByOneThatLeaves", Pushed::qr_pairing, true, false},
                      PayCase{"QrPairingPastItsTime", Pushed::qr_pairing, false, true},
                      PayCase{"HelloInItsTimeByOneThatAuthenticates", Pushed::hello, true, true},
                      PayCase{"HelloInItsTimeByOneThatLeaves", Pushed::hello, true, false},
                      PayCase{"HelloPastItsTime", Pushed::hello, false, true},
                      PayCase{"SilentInItsGraceByOneThatAuthenticates", Pushed::silent, true, true},
                      PayCase{"SilentInItsGraceByOneThatLeaves", Pushed::silent, true, false}),
    pay_case_name);
