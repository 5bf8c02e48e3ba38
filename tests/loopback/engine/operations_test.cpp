// The small operations on the engine's state.
#include <gtest/gtest.h>

#include "core/engine/network.hpp"
#include "core/util/percent.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Builds an IPv4 adapter entry whose /24 netmask agrees with its prefix of 24.
lan::IfAddr v4(std::string name, std::string addr) {
  lan::IfAddr a;
  a.name = std::move(name);
  a.family = AF_INET;
  a.addr = std::move(addr);
  a.netmask = "255.255.255.0";
  a.prefix = 24;
  return a;
}

// Looks for "&key=" and falls back to "?key=", then skips the key plus its two separator
// characters. It returns the text up to the next '&', or to the end. For example, "...&t=abc" with
// key "t" gives "abc". The key must be present.
std::string uri_value(const std::string& uri, const std::string& key) {
  auto start = uri.find("&" + key + "=");
  if (start == std::string::npos) start = uri.find("?" + key + "=");
  start += key.size() + 2;
  return uri.substr(start, uri.find('&', start) - start);
}

}  // namespace

TEST(PairingUri, AdaptersNameEncodingAndTokens) {
  auto clock = std::make_shared<rt::FakeSteadyClock>();
  EngineHarness h([&](EngineOptions& o) {
    o.clocks.steady = clock;
    o.interfaces = [] {
      return std::optional<std::vector<lan::IfAddr>>(std::vector<lan::IfAddr>{
          v4("vEthernet (WSL)", "172.20.0.1"), v4("lo", "127.0.0.1"), v4("Wi-Fi", "192.168.1.20"),
          v4("eth1", "169.254.3.4")});
    };
  });
  // The non-ASCII name is percent-encoded as UTF-8, so "ü" becomes %C3%BC and the space becomes
  // %20.
  h.engine->config.with([](Config& c) { c.name = "Büro PC"; });
  std::string uri = pairing_uri(*h.engine);
  const std::string prefix = "kelvornad://pair?v=1&h=192.168.1.20,172.20.0.1&p=" + std::to_string(h.port()) +
                             "&id=" + get_device_id(*h.engine) + "&n=B%C3%BCro%20PC&t=";
  EXPECT_EQ(uri.rfind(prefix, 0), 0u) << uri;
  std::string token = uri_value(uri, "t");
  // 43 characters with no '+', '/' or '=' matches unpadded URL-safe base64 of 32 bytes, since 256
  // bits / 6 rounds up to 43.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  EXPECT_NE(pairing_uri(*h.engine), uri);  // every call issues a new token
  // Each pairing_uri call added one token, so two are stored.
  EXPECT_EQ(h.engine->pair_tokens.with([](auto& t) { return t.size(); }), 2u);

  // Unreserved characters pass through unchanged, while '/', '?' and '&' are escaped.
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a/b?c&d"), "a%2Fb%3Fc%26d");

  // Tokens expire by time only: the first issue 300 s later drops both.
  clock->advance(300s);
  // The fake clock now stands exactly 300 s after both earlier issues. Both count as expired at
  // that boundary, so only the new token remains.
  issue_pair_token(*h.engine, 300);
  EXPECT_EQ(h.engine->pair_tokens.with([](auto& t) { return t.size(); }), 1u);
}

// With only loopback and link-local adapters, or when the adapter query fails and returns nullopt,
// the URI still builds, with an empty h.
TEST(PairingUri, EmptyHostListWithoutUsableAdapters) {
  EngineHarness h([](EngineOptions& o) {
    o.interfaces = [] {
      return std::optional<std::vector<lan::IfAddr>>(std::vector<lan::IfAddr>{v4("lo", "127.0.0.1"), v4("x", "169.254.1.1")});
    };
  });
  EXPECT_NE(pairing_uri(*h.engine).find("&h=&p="), std::string::npos);
  EngineHarness failing([](EngineOptions& o) { o.interfaces = [] { return std::optional<std::vector<lan::IfAddr>>(); }; });
  EXPECT_NE(pairing_uri(*failing.engine).find("&h=&p="), std::string::npos);
}

TEST(EngineOperations, NextIdAndPairAnswers) {
  EngineHarness h;
  // fetch_add returns the old value, so ids start at 1.
  EXPECT_EQ(h.engine->next_id.fetch_add(1), 1u);
  EXPECT_EQ(h.engine->next_id.fetch_add(1), 2u);

  auto [tx, rx] = rt::make_oneshot<bool>();
  // Registers a waiter for request 7 by moving the sender into the engine's map.
  h.engine->pair_waiters.with([&, &tx = tx](auto& w) { w.emplace(7, std::move(tx)); });
  answer_pair_request(*h.engine, 99, true);  // nobody waits: nothing happens
  answer_pair_request(*h.engine, 7, true);
  EXPECT_EQ(rx.blocking_recv_for(1000ms).value, true);
  answer_pair_request(*h.engine, 7, false);  // a second answer changes nothing
  // Answering removes the waiter, so the map is empty afterwards.
  EXPECT_TRUE(h.engine->pair_waiters.with([](auto& w) { return w.empty(); }));
}

TEST(EngineOperations, TransferOutcomesReachTheirWaiterBeforeTheEvent) {
  EngineHarness h;
  auto [tx, rx] = rt::make_oneshot<TransferOutcome>();
  // The error text of a FileFailed event becomes the waiter's outcome, and a zero wait proves it
  // was delivered synchronously.
  h.engine->transfer_waiters.with([&, &tx = tx](auto& w) { w.emplace("t1", std::move(tx)); });
  emit_event(*h.engine, ev::FileFailed{"t1", "a.txt", "对方拒绝"});
  auto outcome = rx.blocking_recv_for(0ms);  // already there when emit_event returned
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome.value->ok);
  EXPECT_EQ(outcome.value->error, "对方拒绝");
  // The event itself is still queued after the waiter has been served.
  EXPECT_EQ(h.expect_event<ev::FileFailed>().id, "t1");

  auto [tx2, rx2] = rt::make_oneshot<TransferOutcome>();
  h.engine->transfer_waiters.with([&, &tx2 = tx2](auto& w) { w.emplace("t2", std::move(tx2)); });
  // A FileDone event carries its saved path into the outcome.
  emit_event(*h.engine, ev::FileDone{"t2", "b.txt", "/x/b.txt", true});
  auto done = rx2.blocking_recv_for(0ms);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done.value->ok);
  EXPECT_EQ(done.value->path, "/x/b.txt");
  finish_transfer(*h.engine, "unknown", TransferOutcome::success());  // no waiter: dropped
}

// Clearing happens only when the set already holds more than 4096 entries. "new" is added at 4096
// entries, giving 4097. "newer" finds 4097, so the set is emptied and then "newer" is inserted,
// leaving 1.
TEST(EngineOperations, RememberStartedEmptiesAbove4096) {
  EngineHarness h;
  for (int i = 0; i < 4096; ++i) remember_started(*h.engine, "id" + std::to_string(i));
  remember_started(*h.engine, "new");
  EXPECT_EQ(h.engine->started_transfers.with([](auto& s) { return s.size(); }), 4097u);
  remember_started(*h.engine, "newer");
  EXPECT_EQ(h.engine->started_transfers.with([](auto& s) { return s.size(); }), 1u);
  EXPECT_TRUE(h.engine->started_transfers.with([](auto& s) { return s.count("newer") == 1; }));
}

// Unpairing a connected peer sends it "unpaired" and drops its session. Unpairing an offline peer
// clears its key-mismatch mark. Both are removed from the saved config.
TEST(EngineOperations, UnpairConnectedAndUnconnectedPeers) {
  EngineHarness h;
  PeerIdentity online = PeerIdentity::fresh("Online"), offline = PeerIdentity::fresh("Offline");
  h.add_peer(online);
  h.add_peer(offline);
  h.engine->key_mismatch.with([&](auto& k) { k.insert(offline.id); });
  ScriptedPeer p(online);
  p.connect(h.port());
  p.client_handshake();
  h.expect_event<ev::PeerConnected>();

  unpair_peer(*h.engine, online.id);
  EXPECT_EQ(p.expect("unpaired").header, json::parse(R"({"t":"unpaired"})"));
  EXPECT_TRUE(connected_peers(*h.engine).empty());
  p.send(json::Value{{"t", "ping"}});
  p.expect_closed();  // the run notices at its next frame
  h.expect_no_event(300ms);  // and announces nothing

  unpair_peer(*h.engine, offline.id);
  EXPECT_EQ(h.engine->key_mismatch.with([](auto& k) { return k.size(); }), 0u);
  EXPECT_TRUE(list_peers(*h.engine).empty());
  // Reads the persisted file, not the in-memory config, to show the removal was saved.
  EXPECT_TRUE(decode_config(read_file(h.data_dir() / "data" / "config.json")).peers.empty());
  unpair_peer(*h.engine, "never-paired");  // saves unchanged
}

TEST(EngineStart, PortTakenFailsWithBindTcp) {
  EngineHarness first;
  rt::Runtime rt2;
  EngineOptions o;
  o.bind_address = "127.0.0.1";
  o.port = first.port();
  // A separate data directory leaves the port as the only clash.
  o.data_dir = first.dir / "second";
  try {
    start_engine_core(rt2, o);
    FAIL() << "expected bind tcp";
  } catch (const Error& e) {
    // The failure surfaces as an Error "bind tcp" with exactly one cause that carries the OS
    // message.
    EXPECT_STREQ(e.what(), "bind tcp");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("Address already in use"), std::string::npos);
  }
}

TEST(EngineStart, UdpTakenDisablesDiscoveryOnly) {
  // Hold a UDP socket on a port, then start the engine's TCP listener on the same number.
  // The number comes from a TCP socket held until just before the engine binds, so
  // that no other test's connection is likely to be using it as a TCP port.
  int udp = -1;
  std::uint16_t port = 0;
  // Binding to port 0 gets a free TCP port, and getsockname reads it back. A UDP socket is then
  // bound to the same number, with up to 20 attempts until that bind succeeds.
  for (int attempt = 0; attempt < 20 && udp < 0; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      udp = u;
      port = ntohs(a.sin_port);
    } else {
      ::close(u);
    }
    ::close(tcp);
  }
  ASSERT_GE(udp, 0);
  // The UDP socket is still held while the engine starts, so its discovery bind collides. It is
  // closed afterwards.
  EngineHarness h([&](EngineOptions& o) { o.port = port; });
  ::close(udp);
  EXPECT_EQ(h.port(), port);
  // Only discovery is turned off; the TCP listener keeps the requested port.
  EXPECT_TRUE(h.wait_diagnostic("[engine] discovery disabled: Address already in use"));
  PeerIdentity me = PeerIdentity::fresh();
  h.add_peer(me);
  ScriptedPeer p(me);
  p.connect(h.port());
  p.client_handshake();  // TCP still works
  h.expect_event<ev::PeerConnected>();
}
