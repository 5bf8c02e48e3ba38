// Pairing this PC with another PC by code: two engines pairing into a live
// session, the known exchange on both sides, a scripted answering PC that
// misbehaves in every way the exchange can fail, the stored peer replacing
// stale records, and a save that fails.
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/broadcast.hpp"
#include "core/engine/pairing.hpp"
#include "core/lan/lan_pair.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/known_answers.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "core/json/writer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const nlohmann::json& vectors() { return known_answers().at("pairing"); }

PairingEphemeral fixed_ephemeral(const char* private_key, const char* nonce) {
  PairingEphemeral out;
  out.keys.secret = hex_field32(vectors()[private_key]);
  out.keys.public_key = crypto::p256_public_key(out.keys.secret);
  out.nonce = hex_field32(vectors()[nonce]);
  return out;
}

void name_engine(EngineHarness& h, const std::string& name) {
  h.engine->config.with([&](Config& c) {
    c.name = name;
    save_config(c);
  });
}

std::vector<Peer> peers_of(EngineHarness& h) {
  return h.engine->config.with([](Config& c) { return c.peers; });
}

// The codes lan_pair showed, in order.
struct ShownCodes {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> shown;

  lan::CodeShown callback() {
    return [this](const std::string& addr, const std::string& code) {
      std::lock_guard lock(m);
      shown.emplace_back(addr, code);
    };
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(m);
    return shown;
  }
  // The other side shows its code as it answers; this side a moment later.
  std::vector<std::pair<std::string, std::string>> after_first(Millis limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (all().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return all();
  }
};

// The error text of a lan_pair that must fail.
std::string failure_of(std::future<json::Value>& f, Millis limit = 10000ms) {
  if (f.wait_for(limit) != std::future_status::ready) return "<still running>";
  try {
    json::Value v = f.get();
    return "<succeeded: " + json::to_compact(v) + ">";
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool wait_until(const std::function<bool()>& done, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string config_bytes(EngineHarness& h) { return read_file(h.data_dir() / "data" / "config.json"); }

}  // namespace

TEST(LanPair, EndpointGetsTheLanPortOnlyWithoutAColon) {
  struct Case {
    std::string addr, endpoint;
  };
  const Case cases[] = {{"192.168.1.20", "192.168.1.20:53317"},
                        {"192.168.1.20:6000", "192.168.1.20:6000"},
                        {"desk.local", "desk.local:53317"},
                        {"fe80::1", "fe80::1"},
                        {" 10.0.0.1", " 10.0.0.1:53317"}};
  for (const Case& c : cases) EXPECT_EQ(lan::pair_endpoint(c.addr), c.endpoint) << c.addr;
}

TEST(LanPair, OwnEndpointsAreTheListenersOwnPortAndAddresses) {
  const std::vector<std::string> adapters = {"192.168.1.20", "fe80::1"};
  struct Case {
    const char* to;
    std::uint16_t port;
    const char* bind;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1", 53317, "0.0.0.0", true},
      {"127.8.9.10", 53317, "0.0.0.0", true},
      {"0.0.0.0", 53317, "0.0.0.0", true},
      {"192.168.1.20", 53317, "0.0.0.0", true},
      {"::ffff:192.168.1.20", 53317, "0.0.0.0", true},
      {"192.168.1.20", 6000, "0.0.0.0", false},  // another program on this PC
      {"192.168.1.21", 53317, "0.0.0.0", false},
      {"::1", 53317, "0.0.0.0", false},          // an IPv4 listener is not there
      {"127.0.0.1", 53317, "127.0.0.1", true},
      {"0.0.0.0", 53317, "127.0.0.1", true},
      {"127.0.0.2", 53317, "127.0.0.1", false},  // a second instance beside this one
      {"192.168.1.20", 53317, "127.0.0.1", false},
      {"127.0.0.2", 53317, "127.0.0.2", true},
      {"0.0.0.0", 53317, "127.0.0.2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lan::is_own_endpoint(tcp::endpoint(net::ip::make_address(c.to), c.port), c.bind, 53317, adapters), c.own)
        << c.to << ":" << c.port << " bound " << c.bind;
}

// An empty address, and any address of this PC with its own port, are
// refused at once with a text for the user: nothing reaches the engine, which
// would otherwise ask its own user to pair with itself.
TEST(LanPair, AnEmptyOrOwnAddressIsRefusedBeforeAnythingIsSent) {
  EngineHarness self([](EngineOptions& o) {
    o.bind_address = "0.0.0.0";
    o.interfaces = [] {
      lan::IfAddr eth{"eth0", AF_INET, "192.168.1.20", "255.255.255.0", "192.168.1.255", 24};
      return std::optional<std::vector<lan::IfAddr>>(std::vector<lan::IfAddr>{eth});
    };
  });
  const std::string own = std::to_string(self.port());
  const std::string empty = "配对失败：没有填写对方电脑的地址";
  const std::string mine = "配对失败：这是本机的地址，请填写另一台电脑的地址";
  struct Case {
    std::string addr, error;
  };
  const Case cases[] = {
      {"", empty},
      {"   ", empty},
      {":" + own, empty},
      {"127.0.0.1:" + own, mine},
      {"127.0.0.9:" + own, mine},
      {"0.0.0.0:" + own, mine},
      {"localhost:" + own, mine},
      {"192.168.1.20:" + own, mine},
  };
  for (const Case& c : cases) {
    std::future<json::Value> result = self.start(lan::lan_pair(self.engine, c.addr, {}));
    EXPECT_EQ(failure_of(result), c.error) << "'" << c.addr << "'";
  }
  self.expect_no_event(300ms);

  // Another engine on this PC, at its own port, is asked as usual.
  EngineHarness other;
  std::future<json::Value> result = self.start(lan::lan_pair(self.engine, "127.0.0.1:" + std::to_string(other.port()), {}));
  answer_pair_request(*other.engine, other.wait_event<ev::PairRequest>().req, false);
  EXPECT_EQ(failure_of(result), "配对失败：pairing rejected");
}

// Two engines on loopback: A asks, B's user sees the same code and accepts;
// each stores the other with the same key and an address it can dial, and the
// dialer brings up a session that carries a clip.
TEST(LanPair, TwoEnginesPairByCodeIntoALiveSession) {
  auto fast_dial = [](EngineOptions& o) { o.timings.dial_period = 200ms; };
  EngineHarness a(fast_dial), b(fast_dial);
  name_engine(a, "Desk A");
  name_engine(b, "Desk B");
  const std::string a_id = get_device_id(*a.engine), b_id = get_device_id(*b.engine);
  const std::string endpoint = "127.0.0.1:" + std::to_string(b.port());

  ShownCodes codes;
  std::future<json::Value> result = a.start(lan::lan_pair(a.engine, endpoint, codes.callback()));
  const ev::PairRequest asked = b.wait_event<ev::PairRequest>();
  EXPECT_EQ(asked.name, "Desk A");
  EXPECT_EQ(asked.platform, "windows");
  ASSERT_EQ(codes.after_first().size(), 1u);
  EXPECT_EQ(codes.all()[0], std::make_pair(endpoint, asked.code));
  answer_pair_request(*b.engine, asked.req, true);

  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(),
            (json::Value{{"addr", endpoint}, {"id", b_id}, {"name", "Desk B"}, {"platform", "windows"}}));
  EXPECT_EQ(a.wait_event<ev::Paired>().id, b_id);
  EXPECT_EQ(b.wait_event<ev::Paired>().id, a_id);

  const std::vector<Peer> on_a = peers_of(a), on_b = peers_of(b);
  ASSERT_EQ(on_a.size(), 1u);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_a[0].id, b_id);
  EXPECT_EQ(on_a[0].name, "Desk B");
  EXPECT_EQ(on_a[0].platform, "windows");
  EXPECT_EQ(on_a[0].last_addr, endpoint);
  EXPECT_EQ(on_b[0].id, a_id);
  EXPECT_EQ(on_b[0].name, "Desk A");
  EXPECT_EQ(on_b[0].platform, "windows");
  EXPECT_EQ(on_b[0].last_addr, "127.0.0.1:" + std::to_string(a.port()));
  EXPECT_EQ(on_a[0].psk, on_b[0].psk);
  EXPECT_EQ(decode_config(config_bytes(a)).peers, on_a);

  // Whichever id sorts first dials; both see the session, and a clip crosses.
  EXPECT_EQ(a.wait_event<ev::PeerConnected>(15s).id, b_id);
  EXPECT_EQ(b.wait_event<ev::PeerConnected>(15s).id, a_id);
  send_clip_to_peers(*a.engine, ClipContent::from_text("hello from A"));
  const ev::Clip clip = b.wait_event<ev::Clip>(10s);
  EXPECT_EQ(clip.peer, a_id);
  EXPECT_EQ(clip.content.text, "hello from A");
}

TEST(LanPair, RefusedByTheOtherUserStoresNothing) {
  EngineHarness a, b;
  const std::string before_a = config_bytes(a), before_b = config_bytes(b);
  std::future<json::Value> result =
      a.start(lan::lan_pair(a.engine, "127.0.0.1:" + std::to_string(b.port()), {}));
  answer_pair_request(*b.engine, b.wait_event<ev::PairRequest>().req, false);
  EXPECT_EQ(failure_of(result), "配对失败：pairing rejected");
  EXPECT_TRUE(peers_of(a).empty());
  EXPECT_TRUE(peers_of(b).empty());
  EXPECT_EQ(config_bytes(a), before_a);
  EXPECT_EQ(config_bytes(b), before_b);
  a.expect_no_event(200ms);
}

// Both sides fixed to the known exchange: this PC is the requester.
TEST(LanPair, KnownExchangeGivesTheKnownCodeAndKey) {
  EngineHarness a([](EngineOptions& o) {
    o.pairing_ephemeral = [] { return fixed_ephemeral("requester_private_hex", "requester_nonce_hex"); };
  });
  EngineHarness b([](EngineOptions& o) {
    o.pairing_ephemeral = [] { return fixed_ephemeral("pc_private_hex", "server_nonce_hex"); };
  });
  ShownCodes codes;
  std::future<json::Value> result =
      a.start(lan::lan_pair(a.engine, "127.0.0.1:" + std::to_string(b.port()), codes.callback()));
  const ev::PairRequest asked = b.wait_event<ev::PairRequest>();
  EXPECT_EQ(asked.code, vectors()["code"].get<std::string>());
  ASSERT_EQ(codes.after_first().size(), 1u);
  EXPECT_EQ(codes.all()[0].second, vectors()["code"].get<std::string>());
  answer_pair_request(*b.engine, asked.req, true);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  result.get();
  ASSERT_EQ(peers_of(a).size(), 1u);
  ASSERT_EQ(peers_of(b).size(), 1u);
  EXPECT_EQ(peers_of(a)[0].psk, vectors()["psk_code_base64"].get<std::string>());
  EXPECT_EQ(peers_of(b)[0].psk, vectors()["psk_code_base64"].get<std::string>());
}

namespace {

// A scripted PC answering lan_pair; this engine uses the known PC key pair
// and nonce, so every expected value can be computed here.
class ScriptedAnswer : public ::testing::Test {
 protected:
  ScriptedAnswer()
      : h([](EngineOptions& o) {
          o.pairing_ephemeral = [] { return fixed_ephemeral("pc_private_hex", "server_nonce_hex"); };
          o.timings.lan_pair_connect = 3000ms;
          o.timings.lan_pair_decision = 3000ms;
          // Stored records point at the scripted listener: no dialer may take its accept.
          o.start_dialer = false;
        }) {
    port = other.listen();
    endpoint = "127.0.0.1:" + std::to_string(port);
  }

  std::future<json::Value> start_pair() { return h.start(lan::lan_pair(h.engine, endpoint, codes.callback())); }

  // The key answer of the known requester key (this side's "other PC").
  static json::Value key_answer() {
    return json::Value{{"id", "pc-other"},
                       {"name", "Desk"},
                       {"nonce", vectors()["requester_nonce_base64"].get<std::string>()},
                       {"platform", "windows"},
                       {"pub", vectors()["requester_public_base64"].get<std::string>()},
                       {"t", "pair"},
                       {"v", 1}};
  }

  // Accepts, reads the request and sends `answer`; returns the request.
  json::Value answer_with(const json::Value& answer) {
    other.accept(5000ms);
    json::Value request = other.recv_plain(5000ms);
    other.send_plain(answer);
    return request;
  }

  EngineHarness h;
  ScriptedPeer other{PeerIdentity::fresh("Desk")};
  std::uint16_t port = 0;
  std::string endpoint;
  ShownCodes codes;
};

}  // namespace

TEST_F(ScriptedAnswer, RequestCarriesThisPcAndItsKeys) {
  name_engine(h, "My PC");
  std::future<json::Value> result = start_pair();
  const json::Value request = answer_with(key_answer());
  EXPECT_EQ(request, (json::Value{{"id", get_device_id(*h.engine)},
                                  {"mode", "code"},
                                  {"name", "My PC"},
                                  {"nonce", vectors()["server_nonce_base64"].get<std::string>()},
                                  {"platform", "windows"},
                                  {"port", h.port()},
                                  {"pub", vectors()["pc_public_base64"].get<std::string>()},
                                  {"t", "pair"},
                                  {"v", 1}}));
  other.send_plain(json::Value{{"t", "pair_ok"}});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // Id, name and platform come from the key answer; pair_ok carries none.
  EXPECT_EQ(result.get(), (json::Value{{"addr", endpoint}, {"id", "pc-other"}, {"name", "Desk"}, {"platform", "windows"}}));
  // This PC requested, so its key and nonce come first in the transcript.
  crypto::Sha256 t;
  t.update(hex_field(vectors()["pc_public_hex"]));
  t.update(hex_field(vectors()["requester_public_hex"]));
  t.update(hex_field(vectors()["server_nonce_hex"]));
  t.update(hex_field(vectors()["requester_nonce_hex"]));
  const crypto::Digest transcript = t.finish();
  ASSERT_EQ(codes.all().size(), 1u);
  EXPECT_EQ(codes.all()[0], std::make_pair(endpoint, crypto::pairing_code(transcript)));
  const std::vector<Peer> peers = peers_of(h);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].psk, crypto::base64_encode(crypto::derive_psk(hex_field(vectors()["shared_hex"]), std::nullopt,
                                                                   transcript)));
  EXPECT_EQ(peers[0].last_addr, endpoint);
  EXPECT_EQ(h.wait_event<ev::Paired>().id, "pc-other");
}

// A compressed key enters the transcript as its 33 bytes, an empty nonce as
// nothing; missing name and platform take their defaults.
TEST_F(ScriptedAnswer, CompressedKeyAndEmptyNonceAreAccepted) {
  std::future<json::Value> result = start_pair();
  const crypto::Bytes compressed = hex_field(vectors()["requester_public_compressed_hex"]);
  answer_with(json::Value{{"id", "pc-other"}, {"nonce", ""}, {"pub", crypto::base64_encode(compressed)}});
  other.send_plain(json::Value{{"t", "pair_ok"}, {"id", "ignored"}, {"name", "ignored"}});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), (json::Value{{"addr", endpoint}, {"id", "pc-other"}, {"name", "设备"}, {"platform", "windows"}}));
  crypto::Sha256 t;
  t.update(hex_field(vectors()["pc_public_hex"]));
  t.update(compressed);
  t.update(hex_field(vectors()["server_nonce_hex"]));
  const crypto::Digest transcript = t.finish();
  ASSERT_EQ(codes.all().size(), 1u);
  EXPECT_EQ(codes.all()[0].second, crypto::pairing_code(transcript));
  ASSERT_EQ(peers_of(h).size(), 1u);
  EXPECT_EQ(peers_of(h)[0].psk, crypto::base64_encode(crypto::derive_psk(hex_field(vectors()["shared_hex"]),
                                                                         std::nullopt, transcript)));
}

// Every way the other PC can fail the exchange: the exact text, whether the
// code was shown, and config.json untouched.
TEST_F(ScriptedAnswer, FailuresLeaveNothingStored) {
  enum class Then { Nothing, Reject, Close, Silence };
  struct Case {
    const char* what;
    std::function<json::Value()> answer;  // empty: no key answer at all (silence)
    Then then;
    std::string error;  // exact, or a prefix when it ends with "："
    bool code_shown;
  };
  auto without = [](const char* key) {
    return [key] {
      json::Value a = key_answer();
      a.erase(key);
      return a;
    };
  };
  auto with = [](const char* key, json::Value v) {
    return [key, v] {
      json::Value a = key_answer();
      a[key] = v;
      return a;
    };
  };
  const std::vector<Case> cases = {
      {"no pub", without("pub"), Then::Nothing, "配对失败：bad public key", false},
      {"pub not text", with("pub", 5), Then::Nothing, "配对失败：bad public key", false},
      {"pub off the curve", with("pub", crypto::base64_encode(crypto::Bytes(65, 4))), Then::Nothing,
       "配对失败：bad public key", false},
      {"bad base64 pub", with("pub", "not*base64"), Then::Nothing, "配对失败：", false},
      {"bad base64 nonce", with("nonce", "abc"), Then::Nothing, "配对失败：", false},
      {"no id", without("id"), Then::Nothing, "配对失败：missing id", false},
      {"id not text", with("id", 7), Then::Nothing, "配对失败：missing id", false},
      {"rejected", key_answer, Then::Reject, "配对失败：pairing rejected", true},
      {"closed after the code", key_answer, Then::Close, "配对失败：", true},
      {"no decision", key_answer, Then::Silence, "配对失败：timed out", true},
      {"no key answer", {}, Then::Silence, "配对失败：timed out", false},
  };
  const std::string before = config_bytes(h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    codes.shown.clear();
    std::future<json::Value> result = start_pair();
    other.accept(5000ms);
    other.recv_plain(5000ms);
    if (c.answer) other.send_plain(c.answer());
    if (c.then == Then::Reject) other.send_plain(json::Value{{"t", "pair_rejected"}});
    if (c.then == Then::Close) {
      ASSERT_TRUE(wait_until([&] { return !codes.all().empty(); }, 5000ms));
      other.close();
    }
    const std::string error = failure_of(result);
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(!codes.all().empty(), c.code_shown);
    // The connection is closed on the way out.
    if (other.is_connected()) other.expect_closed(5000ms);
    other.close();
    EXPECT_TRUE(peers_of(h).empty());
    EXPECT_EQ(config_bytes(h), before);
  }
  h.expect_no_event(100ms);
}

TEST(LanPairErrors, NothingListeningFailsWithTheConnectError) {
  EngineHarness h;
  std::uint16_t closed_port;
  {
    ScriptedPeer gone(PeerIdentity::fresh("Gone"));
    closed_port = gone.listen();
  }
  std::future<json::Value> result = h.start(lan::lan_pair(h.engine, "127.0.0.1:" + std::to_string(closed_port), {}));
  const std::string error = failure_of(result);
  EXPECT_TRUE(error.starts_with("配对失败：") && error.size() > std::string("配对失败：").size()) << error;
}

// Another id under the same name at the same address is the same PC paired
// before (its id changed): it goes. The same name elsewhere stays. The same
// id is replaced, keeps its alias and moves to the end.
TEST_F(ScriptedAnswer, StoredPeerReplacesStaleRecords) {
  auto record = [](std::string id, std::string name, std::optional<std::string> addr, std::optional<std::string> alias) {
    Peer p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.platform = "windows";
    p.psk = crypto::base64_encode(crypto::Bytes(32, 1));
    p.last_addr = std::move(addr);
    p.alias = std::move(alias);
    return p;
  };
  h.engine->config.with([&](Config& c) {
    c.peers = {record("pc-other", "Old name", "10.0.0.9:53317", "my desk"), record("pc-stale", "Desk", endpoint, {}),
               record("pc-elsewhere", "Desk", "10.0.0.8:53317", {}), record("phone", "Pixel", {}, {})};
    save_config(c);
  });
  std::future<json::Value> result = start_pair();
  answer_with(key_answer());
  other.send_plain(json::Value{{"t", "pair_ok"}});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  result.get();
  const std::vector<Peer> peers = peers_of(h);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].id, "pc-elsewhere");
  EXPECT_EQ(peers[1].id, "phone");
  EXPECT_EQ(peers[2].id, "pc-other");
  EXPECT_EQ(peers[2].name, "Desk");
  EXPECT_EQ(peers[2].alias, "my desk");
  EXPECT_EQ(peers[2].last_addr, endpoint);
  EXPECT_EQ(decode_config(config_bytes(h)).peers, peers);
}

// A save that fails leaves the list as it was, in memory and on disk; no
// "paired", and a key mismatch stays marked.
TEST_F(ScriptedAnswer, SaveFailureLeavesThePeersAsTheyWere) {
  h.engine->key_mismatch.with([](std::set<std::string>& k) { k.insert("pc-other"); });
  const std::vector<Peer> before = peers_of(h);
  const std::string before_bytes = config_bytes(h);
  fs::create_directory(h.data_dir() / "data" / "config.json.tmp");
  std::future<json::Value> result = start_pair();
  answer_with(key_answer());
  other.send_plain(json::Value{{"t", "pair_ok"}});
  const std::string error = failure_of(result);
  EXPECT_TRUE(error.starts_with("保存设备失败：") && error.size() > std::string("保存设备失败：").size()) << error;
  EXPECT_EQ(peers_of(h), before);
  EXPECT_EQ(config_bytes(h), before_bytes);
  EXPECT_EQ(h.engine->key_mismatch.with([](std::set<std::string>& k) { return k.count("pc-other"); }), 1u);
  h.expect_no_event(200ms);
}
