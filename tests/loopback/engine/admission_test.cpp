// The admission rule against everything anyone can send without a secret:
// each shape, and a mix of them, from 8, 64, 200 and 1,000 addresses of this
// host, every connection reopened as soon as the engine closes it. Meanwhile a
// paired phone gets its sessions from the address it last authenticated from
// and from new addresses, a new phone pairs by QR, the LAN probe is answered;
// the flood stays within its places, costs few key agreements and writes no
// line per connection. A phone whose `auth` (or a new phone whose QR proof)
// comes seconds late gets through as well. A sender at the phone's last address
// keeps it out of no other; addresses beyond those whose failures are
// remembered keep it out of its last one neither. The program's own limits and
// time limits throughout.
#include <atomic>
#include <iostream>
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
      h.wait_event<ev::PeerDisconnected>(10000ms);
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
      if (!requester.finish()) return false;
      return h.wait_event<ev::Paired>(10000ms).id == newcomer.identity().id;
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
