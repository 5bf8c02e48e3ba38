// The admission rule against everything anyone can send without a secret:
// each shape, and a mix of them, from 8, 64, 200 and 1,000 addresses of this
// host, every connection reopened as soon as the engine closes it. Meanwhile a
// paired phone gets its sessions from the address it last authenticated from
// and from new addresses, a new phone pairs by QR, the LAN probe is answered;
// the flood stays within its places, costs few key agreements and writes no
// line per connection. A phone whose `auth` (or a new phone whose QR proof)
// comes seconds late gets through as well, also among claims from every
// address of a /24, each sent as fast as an address can without turning
// failing. A sender at the phone's last address keeps it out of no other;
// addresses beyond those whose failures are remembered keep it out of its last
// one neither. The program's own limits and time limits throughout.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/handshakes.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool becomes(Pred pred, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct AdversaryCase {
  Shape shape;
  int addresses;
};

// Connections per address: the fewest addresses hold twice the places.
int per_source(int addresses) { return std::max(1, 128 / addresses); }

// How long after the PC's answer a slow phone's `auth` or proof comes: one
// lost packet on a busy Wi-Fi.
constexpr Millis LATE = 1500ms;
// The same on a Wi-Fi that loses nothing: a round trip.
constexpr Millis WIFI_ROUND_TRIP = 30ms;

// The engine with the program's limits and the time limits that admission
// uses, and a paired phone's tries at a session.
class Admission {
 protected:
  Admission()
      : h([this](EngineOptions& o) {
          const rt::Timings program;
          o.timings.first_frame = program.first_frame;
          o.timings.first_frame_under_pressure = program.first_frame_under_pressure;
          o.timings.first_frame_grace = program.first_frame_grace;
          o.timings.auth_grace = program.auth_grace;
          o.timings.long_auth_grace = program.long_auth_grace;
          o.timings.peer_auth = program.peer_auth;
          o.timings.pair_answer = program.pair_answer;
          o.timings.failure_half_life = program.failure_half_life;
          o.limits = rt::Limits{};
          o.pairing_ephemeral = counted_ephemeral(answered_requests);
        }) {}

  // One session of the phone from `source`, its `auth` sent `auth_after` after
  // the PC's answer: true when it got one and the session answered a ping.
  bool phone_session(const PeerIdentity& me, const std::string& source, Millis auth_after) {
    try {
      ScriptedPeer phone(me);
      phone.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
      phone.send_hello();
      phone.read_hello_answer();
      const auto answered = Clock::now();
      phone.start_sealed(Role::Client);
      phone.read_auth();
      std::this_thread::sleep_until(answered + auth_after);  // the phone's own delay
      phone.send_auth();
      phone.send(json::Value{{"t", "ping"}});
      phone.expect("pong");
      phone.close();
      // Its session is over before the next try begins.
      if (!becomes([&] { return !connected(me.id); }, 10000ms)) throw Error("the session did not end");
      return true;
    } catch (const std::exception& x) {
      std::cerr << "phone attempt from " << source << " failed: " << x.what() << "\n";
      return false;
    }
  }

  struct Tries {
    int sessions = 0;
    std::optional<double> first_after;  // seconds from the first try to the first session
  };

  // Four tries, one after the other, each from the address `source_of` gives.
  Tries four_tries(const PeerIdentity& me, const std::function<std::string(int)>& source_of,
                   Millis auth_after = 0ms) {
    Tries out;
    const auto start = Clock::now();
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!phone_session(me, source_of(attempt), auth_after)) continue;
      ++out.sessions;
      if (!out.first_after) out.first_after = seconds_since(start);
    }
    return out;
  }

  // A new phone's QR pairing from `source`, its proof sent `proof_after` after
  // the PC's answer: true when it is paired.
  bool qr_pairing(const std::string& source, Millis proof_after) {
    try {
      ScriptedPeer newcomer(PeerIdentity::fresh("New phone", "android"));
      const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
      newcomer.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
      PairingRequester requester(newcomer);
      requester.start(PairMode::Qr);
      std::this_thread::sleep_for(proof_after);  // the phone's own delay
      requester.send_proof(token);
      // pair_ok, with the PC's proof, is sent once the device is stored.
      return requester.finish() && find_peer_copy(*h.engine, newcomer.identity().id).has_value();
    } catch (const std::exception& x) {
      std::cerr << "QR pairing from " << source << " failed: " << x.what() << "\n";
      return false;
    }
  }

  // The flood of `c`, naming `me`, once every address has had connections
  // closed; null when it never got under way.
  std::unique_ptr<Flood> flood_under_way(const AdversaryCase& c, const PeerIdentity& me) {
    FloodPlan plan;
    plan.port = h.port();
    plan.sources = flood_sources(c.addresses);
    plan.per_source = per_source(c.addresses);
    plan.shape = c.shape;
    plan.paired_id = me.id;
    auto flood = std::make_unique<Flood>(plan);
    const auto established = static_cast<std::uint64_t>(4 * c.addresses * plan.per_source);
    if (!becomes([&] { return flood->closed() >= established; }, 60000ms)) {
      ADD_FAILURE() << flood->opened() << " opened, " << flood->closed() << " closed";
      return nullptr;
    }
    return flood;
  }

  bool connected(const std::string& id) {
    const std::vector<ConnectedPeer> peers = connected_peers(*h.engine);
    return std::any_of(peers.begin(), peers.end(), [&](const ConnectedPeer& p) { return p.id == id; });
  }

  std::size_t most_from_one_address() {
    return h.engine->handshakes.with([](Handshakes& t) {
      std::size_t most = 0;
      for (const auto& [address, n] : t.from) most = std::max(most, n);
      return most;
    });
  }

  std::atomic<int> answered_requests{0};
  EngineHarness h;
};

class AdmissionAdversaryTest : public Admission, public ::testing::TestWithParam<AdversaryCase> {};

std::string case_name(const ::testing::TestParamInfo<AdversaryCase>& info) {
  return std::string(shape_name(info.param.shape)) + "From" + std::to_string(info.param.addresses);
}

std::vector<AdversaryCase> every_case() {
  std::vector<AdversaryCase> out;
  std::vector<Shape> shapes = every_shape();
  shapes.push_back(Shape::mix);
  for (Shape s : shapes)
    for (int addresses : {8, 64, 200, 1000}) out.push_back({s, addresses});
  return out;
}

}  // namespace

TEST_P(AdmissionAdversaryTest, APairedPhoneANewPairingAndTheProbeGetThrough) {
  const AdversaryCase c = GetParam();
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");  // where it last was
  const auto start = Clock::now();

  std::unique_ptr<Flood> flood = flood_under_way(c, me);
  ASSERT_TRUE(flood);
  const auto established = flood->closed();

  // From the address it last authenticated from.
  const Tries home = four_tries(me, [](int) { return std::string("127.0.0.1"); });
  EXPECT_GE(home.sessions, 3);
  ASSERT_TRUE(home.first_after);
  EXPECT_LE(*home.first_after, 5.0);

  // From addresses it never used: each try from another one.
  const Tries moved = four_tries(me, [](int attempt) { return "127.0.1." + std::to_string(10 + attempt); });
  EXPECT_GE(moved.sessions, 3);
  ASSERT_TRUE(moved.first_after);
  EXPECT_LE(*moved.first_after, 5.0);

  // A new phone pairs by QR code.
  EXPECT_TRUE(qr_pairing("127.0.0.2", 0ms));

  // The LAN probe is answered.
  ScriptedPeer prober(PeerIdentity::fresh());
  prober.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.3");
  prober.send_plain(json::Value{{"id", "probe"}, {"t", "hello"}, {"v", 1}});
  EXPECT_EQ(prober.recv_plain(10000ms), json::parse(R"({"probe":true,"t":"hello","v":1})"));

  // The flood went on all along, within its places.
  const rt::Limits limits;
  EXPECT_LE(handshakes_in_progress(*h.engine), limits.handshakes);
  EXPECT_LE(most_from_one_address(), limits.handshakes_per_address);
  EXPECT_GT(flood->closed(), established);
  const double elapsed = seconds_since(start);

  // Only the pairing that proved its token cost a key agreement; the
  // requests answered with a key of this PC's are bounded by the claims an
  // address can make before it is failing (a few a half-life).
  EXPECT_EQ(h.engine->key_agreements.load(), 1u);
  const double half_lives = elapsed / std::chrono::duration<double>(rt::Timings{}.failure_half_life).count();
  EXPECT_LE(answered_requests.load(), 4 * (elapsed + 1) + 3 * c.addresses * per_source(c.addresses) * (half_lives + 1))
      << flood->opened() << " opened";

  // No line per connection: a sample line a period, the rest counted.
  std::size_t own_lines = 0;
  for (const std::string& line : h.diagnostics()) {
    const bool real_peer = line.rfind("[engine] 127.0.0.", 0) == 0 || line.rfind("[engine] 127.0.1.", 0) == 0;
    own_lines += line.rfind("[engine] 127.0.", 0) == 0 && !real_peer;
  }
  const double periods = elapsed / std::chrono::duration<double>(limits.handshake_close_log_period).count();
  EXPECT_LE(own_lines, static_cast<std::size_t>(periods) + 1);
  // Frames that do not open, from anyone who knows the id, show no mismatch.
  EXPECT_TRUE(h.engine->key_mismatch.with([&](std::set<std::string>& k) { return !k.contains(me.id); }));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdmissionAdversaryTest, ::testing::ValuesIn(every_case()), case_name);

namespace {

class AdmissionSlowPhoneTest : public Admission, public ::testing::TestWithParam<AdversaryCase> {};

// The shapes that claim what a slow phone waits in: hellos naming it, QR
// pairings, and all of them mixed.
std::vector<AdversaryCase> slow_phone_cases() {
  return {{Shape::paired_hello, 64}, {Shape::qr_pairing, 64}, {Shape::mix, 200}};
}

}  // namespace

// A phone on a busy Wi-Fi: its `auth` comes seconds after the PC's answer,
// from the address it last authenticated from and from new ones, and a new
// phone's QR proof as late; the flood's own claims of the same shape, from
// failing addresses, have only the short time.
TEST_P(AdmissionSlowPhoneTest, APhoneWhoseAuthOrProofComesLateGetsThrough) {
  const AdversaryCase c = GetParam();
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  std::unique_ptr<Flood> flood = flood_under_way(c, me);
  ASSERT_TRUE(flood);

  const Tries home = four_tries(me, [](int) { return std::string("127.0.0.1"); }, LATE);
  EXPECT_GE(home.sessions, 3);
  const Tries moved =
      four_tries(me, [](int attempt) { return "127.0.1." + std::to_string(10 + attempt); }, LATE);
  EXPECT_GE(moved.sessions, 3);
  EXPECT_TRUE(qr_pairing("127.0.0.2", LATE));
  std::cout << "late auth: " << home.sessions << " of 4 from its last address, " << moved.sessions
            << " of 4 from new ones\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdmissionSlowPhoneTest, ::testing::ValuesIn(slow_phone_cases()), case_name);

namespace {

// Another host at the address the phone last authenticated from keeps hellos
// naming the phone open, in groups of `connections`, each closed `renew_after`
// after it connected and opened again: their claims stay young.
struct SenderGroup {
  int connections;
  Millis renew_after;
};

struct SenderCase {
  const char* what;
  std::vector<SenderGroup> groups;
};

class AdmissionSenderAtLastAddressTest : public Admission, public ::testing::TestWithParam<SenderCase> {};

std::string sender_case_name(const ::testing::TestParamInfo<SenderCase>& info) { return info.param.what; }

}  // namespace

// The phone moved and another host took its last address, or it shares that
// address with the sender (one router, one host). Each try of the phone is
// its first since it left that address. From new addresses it gets its
// sessions; at the shared address nothing tells it from the sender before its
// `auth` (what it gets there is printed, not promised); once the sender stops
// it is served there at once, while the address is still failing.
TEST_P(AdmissionSenderAtLastAddressTest, ThePhoneGetsThroughFromANewAddressAndAtItsOwnOnceTheSenderStops) {
  const SenderCase c = GetParam();
  const std::string last = "127.0.2.1";
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, last);
  FloodPlan plan;
  plan.port = h.port();
  plan.sources = {last};
  plan.shape = Shape::paired_hello;
  plan.paired_id = me.id;
  std::vector<std::unique_ptr<Flood>> sender;
  for (const SenderGroup& g : c.groups) {
    plan.per_source = g.connections;
    plan.renew_after = g.renew_after;
    sender.push_back(std::make_unique<Flood>(plan));
  }
  ASSERT_TRUE(becomes([&] { return sender[0]->opened() >= 32 && address_failing(*h.engine, last); }, 30000ms));

  auto from_last_then = [&](std::function<std::string(int)> source_of) {
    return [this, &me, &last, source_of](int attempt) {
      note_authenticated(*h.engine, me.id, last);
      return source_of(attempt);
    };
  };
  const Tries moved = four_tries(
      me, from_last_then([](int attempt) { return "127.0.1." + std::to_string(10 + attempt); }), WIFI_ROUND_TRIP);
  const Tries shared = four_tries(me, from_last_then([&](int) { return last; }), WIFI_ROUND_TRIP);
  std::cout << "from new addresses: " << moved.sessions << " of 4; beside the sender at its address: "
            << shared.sessions << " of 4\n";
  EXPECT_GE(moved.sessions, 3);
  ASSERT_TRUE(moved.first_after);
  EXPECT_LE(*moved.first_after, 5.0);

  sender.clear();
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == 0; }, 10000ms));
  ASSERT_TRUE(address_failing(*h.engine, last));
  const Tries after = four_tries(me, [&](int) { return last; });
  EXPECT_EQ(after.sessions, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, AdmissionSenderAtLastAddressTest,
    ::testing::Values(SenderCase{"EightRenewedJustBeforeTheShortTimeEnds", {{8, 900ms}}},
                      SenderCase{"TwoGroupsRenewedOutOfStep", {{4, 900ms}, {4, 700ms}}},
                      SenderCase{"SevenRenewedAndAnEighthCycling", {{7, 900ms}, {1, 200ms}}}),
    sender_case_name);

namespace {

class AdmissionForgottenAddressesTest : public Admission, public ::testing::TestWithParam<Shape> {};

// The addresses the flood takes in turn: more than those whose failures are
// remembered.
constexpr int FORGOTTEN = 6000;

std::string shape_case_name(const ::testing::TestParamInfo<Shape>& info) { return shape_name(info.param); }

}  // namespace

// A flood from more addresses than the failures of which are remembered, each
// connection from the next one in turn: each address comes back only after
// all the others, its failures forgotten, and stands as not failing. The phone
// at its last address is still served, with the long time for a late `auth`.
// A flood of such claims can keep out a new QR pairing and the phone at a new
// address (what they get is printed, not promised); silent connections cannot.
TEST_P(AdmissionForgottenAddressesTest, ThePhoneAtItsLastAddressGetsThrough) {
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  FloodPlan plan;
  plan.port = h.port();
  plan.sources = flood_sources(FORGOTTEN);
  plan.rotating = 128;
  plan.shape = GetParam();
  plan.paired_id = me.id;
  Flood flood(plan);
  // Each connection so far from an address of its own, more of them than
  // are remembered.
  const std::size_t remembered = rt::Limits{}.failure_addresses;
  ASSERT_TRUE(becomes([&] { return flood.closed() >= remembered + 128; }, 120000ms))
      << flood.opened() << " opened, " << flood.closed() << " closed";

  const Tries home = four_tries(me, [](int) { return std::string("127.0.0.1"); });
  EXPECT_GE(home.sessions, 3);
  const Tries late = four_tries(me, [](int) { return std::string("127.0.0.1"); }, LATE);
  EXPECT_GE(late.sessions, 3);

  const Tries moved = four_tries(me, [](int attempt) { return "127.0.1." + std::to_string(20 + attempt); });
  const bool paired = qr_pairing("127.0.0.2", 0ms);
  std::cout << "at its last address: " << home.sessions << " of 4, with a late auth: " << late.sessions
            << " of 4; from a new address: " << moved.sessions << " of 4; QR pairing: "
            << (paired ? "paired" : "kept out") << "\n";
  if (GetParam() == Shape::silent) {
    EXPECT_GE(moved.sessions, 3);
    EXPECT_TRUE(paired);
  }
  EXPECT_LE(h.engine->handshakes.with([](Handshakes& t) { return t.failures.size(); }), remembered);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdmissionForgottenAddressesTest,
                         ::testing::Values(Shape::silent, Shape::paired_hello),
                         shape_case_name);

namespace {

// Claims from the addresses of one /24, each address sending as fast as it can
// without turning failing (or at the rates seen from outside): a connection at
// a time, from the next address in turn, at `per_second` in all, each held
// until the engine closes it.
struct RotatingCase {
  const char* what;
  Shape shape;  // qr_pairing or paired_hello
  int addresses;
  double per_second;
  // The failure table was just filled by a flood from thousands of other
  // addresses.
  bool after_thousands;
};

class AdmissionRotatingTest : public Admission, public ::testing::TestWithParam<RotatingCase> {
 protected:
  // How many of `sources` have failures remembered.
  std::size_t remembered(const std::vector<std::string>& sources) {
    return h.engine->handshakes.with([&](Handshakes& t) {
      return static_cast<std::size_t>(std::count_if(sources.begin(), sources.end(),
                                                    [&](const std::string& s) { return t.failures.contains(s); }));
    });
  }

  std::size_t failing_now(const std::vector<std::string>& sources) {
    return static_cast<std::size_t>(std::count_if(sources.begin(), sources.end(),
                                                  [&](const std::string& s) { return address_failing(*h.engine, s); }));
  }
};

std::string rotating_case_name(const ::testing::TestParamInfo<RotatingCase>& info) { return info.param.what; }

// 127.9.1.1, 127.9.1.2, ...: `n` addresses of one /24.
std::vector<std::string> one_24(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("127.9.1." + std::to_string(i));
  return out;
}

// The addresses of the flood that fills the failure table just before.
constexpr int THOUSANDS = 4000;

// How late a phone's `auth` or a new phone's QR proof comes after the PC's
// answer: one lost packet, and the most the rule allows for.
constexpr Millis LOST_PACKET = 1300ms;
constexpr Millis SLOWEST = 3000ms;

}  // namespace

// A slow phone is not a failing one. Once each address of the flood has
// failed, every one has more failures than the phone's new address, and the
// phone's claim, in its time, gives way to none of theirs: the phone at one
// new address, its `auth` 1.3 s and then 3 s late (each try its first since
// it left its last address), and two new phones pairing by QR meanwhile,
// their proofs 1.3 s and 3 s late, each get at least three of four tries, and
// the phone's address is not failing after them. Only the phones' pairings
// cost a key agreement, and every address of the flood keeps its failures.
TEST_P(AdmissionRotatingTest, ASlowPhoneAndASlowQrPairingGetThroughAtLeastThreeTimesInFour) {
  const RotatingCase c = GetParam();
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  if (c.after_thousands) {
    FloodPlan fill;
    fill.port = h.port();
    fill.sources = flood_sources(THOUSANDS);
    fill.rotating = 128;
    fill.shape = Shape::bad_frame;  // each ends at once, with a failure
    Flood thousands(fill);
    ASSERT_TRUE(becomes([&] { return thousands.closed() >= static_cast<std::uint64_t>(THOUSANDS); }, 120000ms))
        << thousands.opened() << " opened, " << thousands.closed() << " closed";
  }
  const std::size_t table_before = h.engine->handshakes.with([](Handshakes& t) { return t.failures.size(); });

  FloodPlan plan;
  plan.port = h.port();
  plan.sources = one_24(c.addresses);
  plan.rotating = 256;
  plan.per_second = c.per_second;
  plan.shape = c.shape;
  plan.paired_id = me.id;
  Flood flood(plan);
  const auto flood_start = Clock::now();
  ASSERT_TRUE(becomes([&] { return remembered(plan.sources) == plan.sources.size(); }, 90000ms))
      << remembered(plan.sources) << " of " << plan.sources.size() << " addresses failed; " << flood.opened()
      << " opened, " << flood.closed() << " closed";
  const double warm_up = seconds_since(flood_start);
  const std::uint64_t opened_before = flood.opened();
  const std::uint64_t agreements_before = h.engine->key_agreements.load();
  const auto start = Clock::now();

  std::atomic<int> qr_lost{0};
  std::atomic<int> qr_slowest{0};
  std::thread lost_proofs([&] {
    for (int i = 0; i < 4; ++i) qr_lost += qr_pairing("127.0.1.30", LOST_PACKET) ? 1 : 0;
  });
  std::thread slowest_proofs([&] {
    for (int i = 0; i < 4; ++i) qr_slowest += qr_pairing("127.0.1.31", SLOWEST) ? 1 : 0;
  });
  const auto moved = [&](int) {
    note_authenticated(*h.engine, me.id, "127.0.0.1");
    return std::string("127.0.1.20");
  };
  const Tries hello_lost = four_tries(me, moved, LOST_PACKET);
  const Tries hello_slowest = four_tries(me, moved, SLOWEST);
  lost_proofs.join();
  slowest_proofs.join();

  const double seconds = seconds_since(start);
  const double rate = static_cast<double>(flood.opened() - opened_before) / seconds;
  std::ostringstream seen;
  seen << "phone 1.3 s late: " << hello_lost.sessions << " of 4, 3 s late: " << hello_slowest.sessions
       << " of 4; QR proof 1.3 s late: " << qr_lost << " of 4, 3 s late: " << qr_slowest << " of 4; flood at "
       << rate << " a second (" << flood.opened() << " opened, " << flood.closed() << " closed), "
       << failing_now(plan.sources) << " of " << plan.sources.size() << " addresses failing at the end; "
       << table_before << " addresses remembered before it, warm-up " << warm_up << " s";
  std::cout << seen.str() << "\n";
  EXPECT_GE(hello_lost.sessions, 3) << seen.str();
  EXPECT_GE(hello_slowest.sessions, 3) << seen.str();
  EXPECT_GE(qr_lost.load(), 3) << seen.str();
  EXPECT_GE(qr_slowest.load(), 3) << seen.str();
  EXPECT_FALSE(address_failing(*h.engine, "127.0.1.20")) << seen.str();
  // The flood went on at its rate all along, and its addresses did not
  // escape their failures.
  EXPECT_GE(rate, c.per_second / 2) << seen.str();
  EXPECT_EQ(remembered(plan.sources), plan.sources.size()) << seen.str();
  EXPECT_EQ(h.engine->key_agreements.load() - agreements_before,
            static_cast<std::uint64_t>(qr_lost.load() + qr_slowest.load()))
      << seen.str();
}

INSTANTIATE_TEST_SUITE_P(
    Rotating, AdmissionRotatingTest,
    ::testing::Values(RotatingCase{"QrPairingsFrom30At4PerSecond", Shape::qr_pairing, 30, 4, false},
                      RotatingCase{"QrPairingsFrom64At8PerSecond", Shape::qr_pairing, 64, 8, false},
                      RotatingCase{"HellosFrom64At8PerSecond", Shape::paired_hello, 64, 8, false},
                      RotatingCase{"QrPairingsFrom254At16PerSecond", Shape::qr_pairing, 254, 16, false},
                      RotatingCase{"HellosFrom254At16PerSecond", Shape::paired_hello, 254, 16, false},
                      RotatingCase{"QrPairingsFrom30At4PerSecondAfterThousands", Shape::qr_pairing, 30, 4, true},
                      RotatingCase{"QrPairingsFrom64At8PerSecondAfterThousands", Shape::qr_pairing, 64, 8, true},
                      RotatingCase{"HellosFrom64At8PerSecondAfterThousands", Shape::paired_hello, 64, 8, true},
                      RotatingCase{"QrPairingsFrom254At16PerSecondAfterThousands", Shape::qr_pairing, 254, 16, true},
                      RotatingCase{"HellosFrom254At16PerSecondAfterThousands", Shape::paired_hello, 254, 16, true}),
    rotating_case_name);
