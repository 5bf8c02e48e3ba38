// The admission rule against everything anyone can send without a secret:
// each shape, and a mix of them, from 8, 64, 200 and 1,000 addresses of this
// host, every connection reopened as soon as the engine closes it. Meanwhile a
// paired phone gets its sessions from the address it last authenticated from
// and from new addresses, a new phone pairs by QR, the LAN probe is answered;
// the flood stays within its places, costs few key agreements and writes no
// line per connection. The program's own limits and time limits throughout.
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

class AdmissionAdversaryTest : public ::testing::TestWithParam<AdversaryCase> {
 protected:
  AdmissionAdversaryTest()
      : h([this](EngineOptions& o) {
          // The program's own limits and the time limits that admission uses.
          const rt::Timings program;
          o.timings.first_frame = program.first_frame;
          o.timings.first_frame_under_pressure = program.first_frame_under_pressure;
          o.timings.first_frame_grace = program.first_frame_grace;
          o.timings.auth_grace = program.auth_grace;
          o.timings.peer_auth = program.peer_auth;
          o.timings.pair_answer = program.pair_answer;
          o.timings.failure_half_life = program.failure_half_life;
          o.limits = rt::Limits{};
          o.pairing_ephemeral = counted_ephemeral(answered_requests);
        }) {}

  // One session of the phone from `source`: true when it got one and the
  // session answered a ping.
  bool phone_session(const PeerIdentity& me, const std::string& source) {
    try {
      ScriptedPeer phone(me);
      phone.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", source);
      phone.client_handshake();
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
  Tries four_tries(const PeerIdentity& me, const std::function<std::string(int)>& source_of) {
    Tries out;
    const auto start = Clock::now();
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!phone_session(me, source_of(attempt))) continue;
      ++out.sessions;
      if (!out.first_after) out.first_after = seconds_since(start);
    }
    return out;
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

  FloodPlan plan;
  plan.port = h.port();
  plan.sources = flood_sources(c.addresses);
  plan.per_source = per_source(c.addresses);
  plan.shape = c.shape;
  plan.paired_id = me.id;
  Flood flood(plan);
  // The flood is under way: every address has had connections closed.
  const auto established = static_cast<std::uint64_t>(4 * c.addresses * plan.per_source);
  ASSERT_TRUE(becomes([&] { return flood.closed() >= established; }, 60000ms))
      << flood.opened() << " opened, " << flood.closed() << " closed";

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
  ScriptedPeer newcomer(PeerIdentity::fresh("New phone", "android"));
  const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
  newcomer.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.2");
  EXPECT_TRUE(PairingRequester(newcomer).pair_qr(token));
  EXPECT_EQ(h.wait_event<ev::Paired>(10000ms).id, newcomer.identity().id);

  // The LAN probe is answered.
  ScriptedPeer prober(PeerIdentity::fresh());
  prober.connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.3");
  prober.send_plain(json::Value{{"id", "probe"}, {"t", "hello"}, {"v", 1}});
  EXPECT_EQ(prober.recv_plain(10000ms), json::parse(R"({"probe":true,"t":"hello","v":1})"));

  // The flood went on all along, within its places.
  const rt::Limits limits;
  EXPECT_LE(handshakes_in_progress(*h.engine), limits.handshakes);
  EXPECT_LE(most_from_one_address(), limits.handshakes_per_address);
  EXPECT_GE(flood.closed(), established);
  const double elapsed = seconds_since(start);

  // Only the pairing that proved its token cost a key agreement; the
  // requests answered with a key of this PC's are bounded by the claims an
  // address can make before it is failing (a few a half-life).
  EXPECT_EQ(h.engine->key_agreements.load(), 1u);
  const double half_lives = elapsed / std::chrono::duration<double>(rt::Timings{}.failure_half_life).count();
  EXPECT_LE(answered_requests.load(), 4 * (elapsed + 1) + 3 * c.addresses * plan.per_source * (half_lives + 1))
      << flood.opened() << " opened";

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
