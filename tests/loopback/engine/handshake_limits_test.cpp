// Connections that are not authenticated yet are bounded, in all and from one
// address, and a flood cannot keep anyone out: a newcomer is let in and an
// older connection makes room (of its own address when that address holds its
// share, else of the address holding the most; silent before advanced, a hello
// naming a paired device last; the oldest first); nearly full, silent ones get
// a shorter limit for their first frame. Closed connections are counted in one
// log line per period; a peer that authenticates gives its place back; once a
// burst is over, the freed memory is handed back. A connection that has not
// had its time is not the one that makes room, and hellos naming one paired
// device, from however many addresses, hold few places.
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

  static bool still_open(ScriptedPeer& p) { return !p.wait_readable(0ms); }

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

// The busiest address makes room first, whatever its connections have done;
// there, a connection in a pairing goes before a paired device's hello, and a
// hello that stays completes its session.
TEST_F(HandshakeLimitsTest, TheBusiestAddressMakesRoomSilentOnesFirstAPairedHelloLast) {
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);
  auto hello_a = hello_from(me, "127.0.0.2");
  auto pairing = std::make_unique<ScriptedPeer>(PeerIdentity::fresh("Requester"));
  pairing->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.2");
  PairingRequester(*pairing).start(PairMode::Qr);  // the PC now waits for its proof
  auto hello_c = hello_from(me, "127.0.0.2");
  auto s1 = silent("127.0.0.3");
  auto s2 = silent("127.0.0.3");
  auto s3 = silent("127.0.0.4");
  ASSERT_TRUE(in_progress_becomes(6));

  // 127.0.0.2 holds the most: its pairing goes, though the first hello is older.
  auto n1 = silent("127.0.0.5");
  pairing->expect_closed(5000ms);
  // Two addresses hold two each: a silent one goes before a hello.
  auto n2 = silent("127.0.0.6");
  s1->expect_closed(5000ms);
  // 127.0.0.2 holds the most again: its older hello goes.
  auto n3 = silent("127.0.0.7");
  hello_a->expect_closed(5000ms);
  EXPECT_TRUE(in_progress_becomes(6));
  for (auto* p : {hello_c.get(), s2.get(), s3.get(), n1.get(), n2.get(), n3.get()}) EXPECT_TRUE(still_open(*p));

  hello_c->send_auth();
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
  EXPECT_TRUE(in_progress_becomes(5));
  hello_c->send(json::Value{{"t", "ping"}});
  EXPECT_NO_THROW(hello_c->expect("pong"));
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
  explicit HandshakeGraceTest(Millis auth_grace)
      : HandshakeLimitsTest([auth_grace](EngineOptions& o) {
          o.timings.first_frame_grace = 60s;
          o.timings.auth_grace = auth_grace;
        }) {}
};

class HelloOverdueTest : public HandshakeGraceTest {
 protected:
  HelloOverdueTest() : HandshakeGraceTest(0ms) {}
};

class HelloInProgressTest : public HandshakeGraceTest {
 protected:
  HelloInProgressTest() : HandshakeGraceTest(60s) {}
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

// A device's id travels in plain text. Two hellos naming it are held before
// its auth; a newer one from elsewhere is closed rather than push out one in
// progress, while one from the address it last proved its key from takes the
// place of one from elsewhere. Each close is counted, none has a line.
TEST_F(HelloInProgressTest, HellosNamingOneDeviceHoldFewPlacesAndTheDevicesOwnAddressComesFirst) {
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  auto real = hello_from(me, "127.0.0.1");
  auto spoof_a = hello_from(me, "127.0.0.2");
  auto spoof_b = std::make_unique<ScriptedPeer>(me);
  spoof_b->connect(h.port(), DEFAULT_LIMIT, "127.0.0.1", "127.0.0.3");
  spoof_b->send_hello();
  spoof_b->expect_closed(5000ms);
  EXPECT_TRUE(still_open(*real));
  EXPECT_TRUE(still_open(*spoof_a));

  real->send_auth();
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
  EXPECT_TRUE(in_progress_becomes(1));

  // Its place is free again: a spoof takes it; the device's next hello from
  // its own address then makes the older spoof leave.
  auto spoof_c = hello_from(me, "127.0.0.4");
  EXPECT_TRUE(in_progress_becomes(2));
  auto again = hello_from(me, "127.0.0.1");
  spoof_a->expect_closed(5000ms);
  EXPECT_TRUE(still_open(*spoof_c));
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

// Connections that never authenticate, from several addresses: each address
// keeps `per_source` of them open and opens another as soon as one is closed.
// Each sends `opening` at once (when given); dripping ones then send a frame
// one byte every `drip_every` (its length announces the largest plain frame,
// so it never completes).
class Flood {
 public:
  Flood(std::uint16_t port, const std::vector<std::string>& sources, int per_source, bool drip,
        crypto::Bytes opening = {}, Millis drip_every = 50ms)
      : port_(port), drip_(drip), opening_(std::move(opening)), drip_every_(drip_every) {
    for (const std::string& source : sources)
      for (int i = 0; i < per_source; ++i) conns_.push_back(Conn{source});
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections the engine has closed so far.
  std::uint64_t closed() const { return closed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    std::string source;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next_drip{};
  };

  void open(Conn& c) {
    c.sent = 0;
    c.next_drip = Clock::now();
    try {
      c.fd = proto::blocking::connect_tcp("127.0.0.1", port_, 1000ms, c.source);
    } catch (const Error&) {
      c.fd = -1;  // tried again on the next round
      return;
    }
    if (!opening_.empty()) (void)::send(c.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  static std::uint8_t frame_byte(std::size_t i) {
    static const std::uint8_t length[4] = {0x00, 0x01, 0x00, 0x00};  // 65536
    return i < 4 ? length[i] : std::uint8_t(i == 4 ? '{' : ' ');
  }

  void run() {
    std::vector<pollfd> polls;
    while (!stop_) {
      polls.clear();
      for (Conn& c : conns_) {
        if (c.fd < 0) open(c);
        polls.push_back(pollfd{c.fd, POLLIN, 0});
      }
      ::poll(polls.data(), polls.size(), 10);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if (polls[i].revents != 0) {
          char buf[256];
          const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(c.fd);
            c.fd = -1;
            ++closed_;
            continue;
          }
        }
        if (drip_ && now >= c.next_drip) {
          const std::uint8_t b = frame_byte(c.sent++);
          (void)::send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          c.next_drip = now + drip_every_;
        }
      }
    }
  }

  const std::uint16_t port_;
  const bool drip_;
  const crypto::Bytes opening_;
  const Millis drip_every_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> closed_{0};
  std::thread thread_;
};

// The program's own bounds (64 in all, 8 per address); silent connections keep
// their places for as long as the test runs unless the engine closes them.
class HandshakeFloodTest : public ::testing::TestWithParam<bool> {
 protected:
  HandshakeFloodTest() : h([](EngineOptions& o) { o.timings.first_frame = 60s; }) {}

  // Most places held by one address right now.
  std::size_t most_from_one_address() {
    return h.engine->handshakes.with([](Handshakes& t) {
      std::size_t most = 0;
      for (const auto& [address, n] : t.from) most = std::max(most, n);
      return most;
    });
  }

  EngineHarness h;
};

}  // namespace

// Eight addresses of one host hold 16 connections each (twice what the bounds
// let in) and reopen every one that is closed; a paired phone still gets its
// session, time after time.
TEST_P(HandshakeFloodTest, APairedPhoneConnectsThroughAFloodFromManyAddresses) {
  const rt::Limits limits;
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me);
  std::vector<std::string> sources;
  for (int i = 2; i <= 9; ++i) sources.push_back("127.0.0." + std::to_string(i));
  Flood flood(h.port(), sources, 16, GetParam());
  ASSERT_TRUE(becomes([&] { return handshakes_in_progress(*h.engine) == limits.handshakes; }));
  ASSERT_TRUE(becomes([&] { return flood.closed() >= limits.handshakes; }));

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScriptedPeer phone(me);
    phone.connect(h.port());
    ASSERT_NO_THROW(phone.client_handshake());
    EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
    phone.send(json::Value{{"t", "ping"}});
    EXPECT_NO_THROW(phone.expect("pong"));
    phone.close();
    EXPECT_EQ(h.wait_event<ev::PeerDisconnected>().id, me.id);
    // The flood went on meanwhile, within the bounds.
    EXPECT_LE(handshakes_in_progress(*h.engine), limits.handshakes);
    EXPECT_LE(most_from_one_address(), limits.handshakes_per_address);
  }
}

INSTANTIATE_TEST_SUITE_P(SilentOrDripping, HandshakeFloodTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dripping" : "Silent"; });

namespace {

struct HelloFloodShape {
  int addresses;
  int per_address;  // so that even the fewest addresses hold more than all places
  bool drip;
};

// Addresses of one host that all send the hello of the same paired phone,
// each connection reopened as soon as the engine closes it; after the
// hello they stay silent or drip a byte a second. The program's own bounds.
class HelloFloodTest : public ::testing::TestWithParam<HelloFloodShape> {
 protected:
  HelloFloodTest()
      : h([](EngineOptions& o) {
          o.timings.first_frame = 60s;
          o.timings.peer_auth = 60s;
        }) {}

  static std::vector<std::string> flood_sources(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("127.0." + std::to_string(4 + i / 250) + "." + std::to_string(1 + i % 250));
    return out;
  }

  static crypto::Bytes hello_of(const PeerIdentity& me) {
    json::Value hello{{"id", me.id}, {"nonce", crypto::base64_encode(crypto::random_bytes(32))}, {"t", "hello"}, {"v", 1}};
    return proto::encode_plain_frame(hello);
  }

  // One session of the phone from its own address, as it tries: true when it
  // got one and it answered a ping.
  bool phone_session(const PeerIdentity& me) {
    try {
      ScriptedPeer phone(me);
      phone.connect(h.port());
      phone.client_handshake();
      phone.send(json::Value{{"t", "ping"}});
      phone.expect("pong");
      phone.close();
      h.wait_event<ev::PeerDisconnected>(10000ms);
      return true;
    } catch (const std::exception& x) {
      std::cerr << "phone attempt failed: " << x.what() << "\n";
      return false;
    }
  }

  EngineHarness h;
};

std::string shape_name(const ::testing::TestParamInfo<HelloFloodShape>& info) {
  return std::to_string(info.param.addresses) + (info.param.drip ? "AddressesDripping" : "AddressesSilent");
}

}  // namespace

// The phone proved its key from 127.0.0.1 before. While the flood goes on it
// gets its sessions, a probe is answered and a new phone pairs; the flood's
// connections are counted, none has a line of its own.
TEST_P(HelloFloodTest, APairedPhoneAProbeAndANewPairingGetThroughHellosNamingThePhone) {
  const HelloFloodShape shape = GetParam();
  const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  h.add_peer(me, "127.0.0.1");
  Flood flood(h.port(), flood_sources(shape.addresses), shape.per_address, shape.drip, hello_of(me), 1000ms);
  ASSERT_TRUE(becomes([&] { return flood.closed() >= static_cast<std::uint64_t>(shape.addresses); }, 60000ms));

  int sessions = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(500ms);
    sessions += phone_session(me);
  }
  EXPECT_GE(sessions, 3);

  ScriptedPeer prober(PeerIdentity::fresh());
  prober.connect(h.port());
  prober.send_plain(json::Value{{"id", "probe"}, {"t", "hello"}, {"v", 1}});
  EXPECT_EQ(prober.recv_plain(10000ms), json::parse(R"({"probe":true,"t":"hello","v":1})"));

  ScriptedPeer newcomer(PeerIdentity::fresh("New phone", "android"));
  const crypto::Bytes token = crypto::base64url_decode(issue_pair_token(*h.engine, 300));
  newcomer.connect(h.port());
  EXPECT_TRUE(PairingRequester(newcomer).pair_qr(token));
  EXPECT_EQ(h.wait_event<ev::Paired>(10000ms).id, newcomer.identity().id);

  EXPECT_LE(handshakes_in_progress(*h.engine), rt::Limits{}.handshakes);
  for (const std::string& line : h.diagnostics()) {
    const bool flood_line = line.rfind("[engine] 127.0.", 0) == 0 && line.rfind("[engine] 127.0.0.1:", 0) != 0;
    EXPECT_FALSE(flood_line) << "a flood connection had a line of its own: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HelloFloodTest,
                         ::testing::Values(HelloFloodShape{64, 2, false}, HelloFloodShape{64, 2, true},
                                           HelloFloodShape{200, 1, false}, HelloFloodShape{200, 1, true},
                                           HelloFloodShape{1000, 1, false}, HelloFloodShape{1000, 1, true}),
                         shape_name);
