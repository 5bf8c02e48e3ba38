// One-shot ADB requests: adb_wake (known MACs, the freshness window, refusals
// in their order, replay memory on the steady and the wall clock) and adb_pair
// (port rules).
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/wake.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/known_answers.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t NOW = 1'700'000'000;  // the PC's clock, Unix seconds

const json::Value WAKE_OK{{"t", "wake_ok"}};
const json::Value BAD_REQUEST{{"code", "bad_request"}, {"t", "wake_rejected"}};
const json::Value UNKNOWN_DEVICE{{"code", "unknown_device"}, {"t", "wake_rejected"}};

class Wake : public ::testing::Test {
 protected:
  Wake() : me(PeerIdentity::fresh("Pixel", "android")) {
    Peer p = me.peer_record();
    p.alias = "My Phone";
    h.engine->config.with([&](Config& c) { c.peers.push_back(p); });
  }

  // Sends one message on a new connection; returns the reply, or none when the
  // connection closes without one.
  std::optional<json::Value> send_one(const json::Value& message) {
    ScriptedPeer p(PeerIdentity::fresh());
    p.connect(h.port());
    p.send_plain(message);
    std::optional<json::Value> reply;
    if (p.wait_readable(DEFAULT_LIMIT)) {
      try {
        reply = p.recv_plain();
      } catch (const Error&) {
        // closed without a reply
      }
    }
    if (reply) p.expect_closed();
    return reply;
  }

  std::shared_ptr<rt::FakeWallClock> wall = std::make_shared<rt::FakeWallClock>(NOW * 1000);
  std::shared_ptr<rt::FakeSteadyClock> steady = std::make_shared<rt::FakeSteadyClock>();
  EngineHarness h{[this](EngineOptions& o) {
    o.clocks.wall = wall;
    o.clocks.steady = steady;
  }};
  PeerIdentity me;
};

}  // namespace

TEST_F(Wake, KnownMacsAreAccepted) {
  // The fixture's psk and MACs, computed without our code.
  PeerIdentity known = PeerIdentity::fresh("Known", "android");
  const auto& cases = known_answers().at("wake_mac").at("cases");
  known.psk = cases[0]["psk_base64"].get<std::string>();
  h.add_peer(known);
  for (const auto& c : cases) {
    const std::uint64_t port = c["port"].get<std::uint64_t>();
    const std::uint64_t ts = c["ts"].get<std::uint64_t>();
    SCOPED_TRACE(c["mac_input"].get<std::string>());
    json::Value m{{"id", known.id}, {"mac", c["mac_base64"]}, {"t", "adb_wake"}, {"ts", ts}};
    if (port != 0) m["port"] = port;  // a missing port is signed as "0"
    EXPECT_EQ(send_one(m), WAKE_OK);
    auto wake = h.expect_event<ev::AdbWake>();
    EXPECT_EQ(wake.id, known.id);
    EXPECT_EQ(wake.name, "Known");
    EXPECT_EQ(wake.addr, "127.0.0.1:" + std::to_string(port));
  }
}

TEST_F(Wake, FreshWithin300SecondsEitherWay) {
  struct Case {
    std::uint64_t ts;
    bool fresh;
  } cases[] = {
      {NOW, true},         {NOW - 300, true},      {NOW + 300, true}, {NOW - 301, false},
      {NOW + 301, false},  {0, false},             {UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ts));
    EXPECT_EQ(send_one(adb_wake_message(me, 5555, c.ts)), c.fresh ? WAKE_OK : BAD_REQUEST);
    if (c.fresh) {
      auto wake = h.expect_event<ev::AdbWake>();
      EXPECT_EQ(wake.id, me.id);
      EXPECT_EQ(wake.name, "My Phone");
      EXPECT_EQ(wake.addr, "127.0.0.1:5555");
    } else {
      EXPECT_TRUE(h.wait_diagnostic(": stale wake"));
      h.expect_no_event(50ms);
    }
  }
}

TEST_F(Wake, RefusalsInTheOrderOfTheChecks) {
  PeerIdentity broken = PeerIdentity::fresh("Broken");
  h.engine->config.with([&](Config& c) {
    Peer p = broken.peer_record();
    p.psk = "***";
    c.peers.push_back(p);
  });
  PeerIdentity impostor = me;
  impostor.psk = PeerIdentity::fresh().psk;
  PeerIdentity stranger = PeerIdentity::fresh();

  auto with = [](json::Value m, const char* key, json::Value v) {
    m[key] = std::move(v);
    return m;
  };
  auto without = [](json::Value m, const char* key) {
    m.erase(key);
    return m;
  };
  const json::Value good = adb_wake_message(me, 5555, NOW);
  struct Case {
    std::string what;
    json::Value message;
    json::Value reply;
    std::string error;
  } cases[] = {
      {"unknown id", adb_wake_message(stranger, 5555, NOW), UNKNOWN_DEVICE,
       ": wake from unknown device " + stranger.id},
      {"no id", without(good, "id"), UNKNOWN_DEVICE, ": wake from unknown device "},
      {"mac not base64", with(good, "mac", "not base64"), BAD_REQUEST, ": Invalid symbol 32, offset 3."},
      {"stale and a wrong mac", adb_wake_message(impostor, 5555, NOW - 400), BAD_REQUEST, ": stale wake"},
      {"ts as text", with(good, "ts", std::to_string(NOW)), BAD_REQUEST, ": stale wake"},
      {"negative ts", with(good, "ts", -1), BAD_REQUEST, ": stale wake"},
      // Signed with the peer's real key; the PC's copy is damaged.
      {"stored psk not base64", adb_wake_message(broken, 5555, NOW), BAD_REQUEST, ": Invalid symbol 42, offset 0."},
      {"another key", adb_wake_message(impostor, 5555, NOW), BAD_REQUEST, ": bad wake mac"},
      {"signed for another port", with(good, "port", 5556), BAD_REQUEST, ": bad wake mac"},
      {"31-byte mac", with(good, "mac", crypto::base64_encode(crypto::Bytes(31, 7))), BAD_REQUEST, ": bad wake mac"},
      {"port dropped", without(good, "port"), BAD_REQUEST, ": bad wake mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_one(c.message), c.reply);
    EXPECT_TRUE(h.wait_diagnostic(c.error)) << c.error;
  }
  h.expect_no_event(200ms);
}

TEST_F(Wake, ClockBefore1970RefusesEveryWake) {
  wall->set_unix_millis(-5000);
  EXPECT_EQ(send_one(adb_wake_message(me, 5555, 0)), BAD_REQUEST);
  EXPECT_TRUE(h.wait_diagnostic(": system clock is before 1970"));
  h.expect_no_event(100ms);
}

TEST_F(Wake, AReplayIsAnsweredButWakesNothing) {
  const json::Value first = adb_wake_message(me, 5555, NOW);
  EXPECT_EQ(send_one(first), WAKE_OK);
  h.expect_event<ev::AdbWake>();
  EXPECT_EQ(send_one(first), WAKE_OK);
  h.expect_no_event(200ms);

  // A new wake (another time stamp) is not a replay.
  EXPECT_EQ(send_one(adb_wake_message(me, 5555, NOW + 1)), WAKE_OK);
  h.expect_event<ev::AdbWake>();
}

TEST_F(Wake, AReplayIsRememberedWhileItsTimeStampCanBeFresh) {
  // A time stamp at the far edge of the window stays fresh until the PC's
  // clock reaches NOW + 600.
  const json::Value late = adb_wake_message(me, 5555, NOW + 300);
  EXPECT_EQ(send_one(late), WAKE_OK);
  h.expect_event<ev::AdbWake>();

  // 600 s on both clocks: the last fresh second, still a replay.
  steady->advance(600s);
  wall->advance(600s);
  EXPECT_EQ(send_one(late), WAKE_OK);
  h.expect_no_event(200ms);

  // An hour of steady time later the wall clock is stepped back: the time
  // stamp is fresh again, and still a replay.
  steady->advance(3600s);
  wall->set_unix_millis(static_cast<std::int64_t>(NOW) * 1000);
  EXPECT_EQ(send_one(late), WAKE_OK);
  h.expect_no_event(200ms);
}

TEST_F(Wake, RememberedWakesGoOnlyOnceBothClocksArePast) {
  auto remembered = [&] { return h.engine->recent_wakes.with([](auto& m) { return m.size(); }); };
  const json::Value first = adb_wake_message(me, 5555, NOW);
  EXPECT_EQ(send_one(first), WAKE_OK);
  h.expect_event<ev::AdbWake>();

  // The wall clock jumps past the first wake's window after 10 s: the steady
  // time keeps its entry.
  steady->advance(10s);
  wall->advance(400s);
  EXPECT_EQ(send_one(adb_wake_message(me, 5555, NOW + 400)), WAKE_OK);
  h.expect_event<ev::AdbWake>();
  EXPECT_EQ(remembered(), 2u);
  // Back again: the first wake is fresh and still a replay.
  wall->set_unix_millis(static_cast<std::int64_t>(NOW) * 1000);
  EXPECT_EQ(send_one(first), WAKE_OK);
  h.expect_no_event(200ms);

  // 601 s after the second wake, with the wall clock at NOW + 700: the first
  // entry is past on both clocks and goes; the second's time stamp is still
  // fresh, so it stays.
  steady->advance(601s);
  wall->set_unix_millis(static_cast<std::int64_t>(NOW + 700) * 1000);
  EXPECT_EQ(send_one(adb_wake_message(me, 5555, NOW + 700)), WAKE_OK);
  h.expect_event<ev::AdbWake>();
  EXPECT_EQ(remembered(), 2u);
  EXPECT_EQ(send_one(adb_wake_message(me, 5555, NOW + 400)), WAKE_OK);
  h.expect_no_event(200ms);

  // One more second on the wall clock and the second entry goes too.
  wall->advance(1s);
  EXPECT_EQ(send_one(adb_wake_message(me, 5555, NOW + 701)), WAKE_OK);
  h.expect_event<ev::AdbWake>();
  EXPECT_EQ(remembered(), 2u);  // the wakes at NOW + 700 and NOW + 701
}

TEST_F(Wake, TwoCopiesAtOnceWakeOnce) {
  const json::Value m = adb_wake_message(me, 5555, NOW);
  std::vector<std::optional<json::Value>> replies(2);
  {
    std::jthread a([&] { replies[0] = send_one(m); });
    std::jthread b([&] { replies[1] = send_one(m); });
  }
  EXPECT_EQ(replies[0], WAKE_OK);
  EXPECT_EQ(replies[1], WAKE_OK);
  h.expect_event<ev::AdbWake>();
  h.expect_no_event(200ms);
}

TEST_F(Wake, AdbPairPortRules) {
  struct Case {
    std::string what;
    json::Value message;
    bool announced;
    std::string name;
    std::uint16_t pair_port;
    std::optional<std::uint16_t> connect_port;
  } cases[] = {
      {"both ports", adb_pair_message("adb-R5C-abc", 37123, 40000), true, "adb-R5C-abc", 37123, 40000},
      {"connect port too large", adb_pair_message("adb-R5C-abc", 37123, 70000), true, "adb-R5C-abc", 37123,
       std::nullopt},
      {"connect port as text", json::Value{{"connect_port", "40000"}, {"pair_port", 37123}, {"t", "adb_pair"}}, true,
       "", 37123, std::nullopt},
      {"highest pair port, no name", json::Value{{"pair_port", 65535}, {"t", "adb_pair"}}, true, "", 65535,
       std::nullopt},
      {"pair port too large", adb_pair_message("x", 70000), false, "", 0, std::nullopt},
      {"pair port as text", json::Value{{"pair_port", "37123"}, {"t", "adb_pair"}}, false, "", 0, std::nullopt},
      {"negative pair port", json::Value{{"pair_port", -1}, {"t", "adb_pair"}}, false, "", 0, std::nullopt},
      {"no pair port", json::Value{{"connect_port", 40000}, {"t", "adb_pair"}}, false, "", 0, std::nullopt},
  };
  // The host was never paired: the hint needs no pairing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<json::Value> reply = send_one(c.message);
    if (!c.announced) {
      EXPECT_FALSE(reply);
      EXPECT_TRUE(h.wait_diagnostic(": adb_pair without pair_port"));
      h.expect_no_event(50ms);
      continue;
    }
    EXPECT_EQ(reply, (json::Value{{"t", "ok"}}));
    auto hint = h.expect_event<ev::AdbPairHint>();
    EXPECT_EQ(hint.name, c.name);
    EXPECT_EQ(hint.ip, "127.0.0.1");
    EXPECT_EQ(hint.pair_port, c.pair_port);
    EXPECT_EQ(hint.connect_port, c.connect_port);
  }
}
