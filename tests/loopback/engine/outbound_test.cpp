// The outbound dialer against scripted PCs on 127.0.0.1: who is dialled, the
// client side of the handshake, the session that follows, and every way an
// attempt fails (each logged with "[pc-link] " and retried on a later pass).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/outbound.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// This PC's id in these tests; peers dialled have ids that sort after it.
const std::string MY_ID = "5000000000000000";

PeerIdentity pc_identity(const std::string& id, const std::string& name = "Desk") {
  PeerIdentity p = PeerIdentity::fresh(name, "windows");
  p.id = id;
  return p;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Passes are run by the test itself, so none races its set-up.
void manual_passes(EngineOptions& o) { o.start_dialer = false; }

void use_my_id(EngineHarness& h) {
  h.engine->config.with([](Config& c) { c.device_id = MY_ID; });
}

bool dialling(EngineHarness& h, const std::string& id) {
  return h.engine->dialling.with([&](std::set<std::string>& d) { return d.contains(id); });
}

// Waits until no connection attempt is in progress.
bool dialling_ends(EngineHarness& h, Millis limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (h.engine->dialling.with([](std::set<std::string>& d) { return d.empty(); })) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t lines_with(EngineHarness& h, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : h.diagnostics()) n += line.find(text) != std::string::npos;
  return n;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t unused_port() {
  ScriptedPeer p(PeerIdentity::fresh());
  return p.listen();  // closed again when p goes
}

// Stands in for getaddrinfo on a name that takes long: the lookup blocks a
// pool thread until the gate opens, and cancelling its task does not stop it.
struct LookupGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int calls = 0;

  void close() {
    std::lock_guard lock(m);
    open = false;
    calls = 0;
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(m);
    return calls;
  }
};
LookupGate gate;

// Closes the gate for one test and opens it again however the test ends, so
// the runtime can stop.
struct ClosedGate {
  ClosedGate() { gate.close(); }
  ~ClosedGate() { gate.release(); }
};

net::awaitable<std::vector<tcp::endpoint>> stuck_lookup(std::string, std::string port) {
  {
    std::lock_guard lock(gate.m);
    ++gate.calls;
  }
  auto wait = [] {
    std::unique_lock lock(gate.m);
    gate.cv.wait(lock, [] { return gate.open; });
  };
  co_await rt::run_blocking(std::move(wait));
  std::vector<tcp::endpoint> found{tcp::endpoint(net::ip::make_address("127.0.0.1"), std::stoi(port))};
  co_return found;
}

net::awaitable<std::vector<tcp::endpoint>> answering_lookup(std::string, std::string port) {
  std::vector<tcp::endpoint> found{tcp::endpoint(net::ip::make_address("127.0.0.2"), std::stoi(port)),
                                   tcp::endpoint(net::ip::make_address("127.0.0.3"), std::stoi(port))};
  co_return found;
}

net::awaitable<std::vector<tcp::endpoint>> failing_lookup(std::string host, std::string) {
  throw Error("no such host " + host);
  co_return std::vector<tcp::endpoint>();
}

}  // namespace

TEST(Outbound, DialTargetsSplitHostAndPortAndSpotNumericHosts) {
  struct Case {
    std::string address;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> ip;  // a numeric host, dialled without a lookup
  } cases[] = {
      {"127.0.0.1:40000", "127.0.0.1", 40000, "127.0.0.1"},
      {"192.168.1.30:53317", "192.168.1.30", 53317, "192.168.1.30"},
      {"[::1]:40000", "::1", 40000, "::1"},
      {"[fe80::1]:65535", "fe80::1", 65535, "fe80::1"},
      {"10.0.0.1:0", "10.0.0.1", 0, "10.0.0.1"},
      {"desk.lan:53317", "desk.lan", 53317, std::nullopt},
      {"[desk]:5", "desk", 5, std::nullopt},
      {"999.1.1.1:5", "999.1.1.1", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    DialTarget t = parse_dial_target(c.address);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    ASSERT_EQ(t.ip.has_value(), c.ip.has_value());
    if (c.ip) {
      EXPECT_EQ(t.ip->to_string(), *c.ip);
    }
  }
  for (const char* bad : {"127.0.0.1:99999", "127.0.0.1:123456", "127.0.0.1:", "127.0.0.1:4x", "127.0.0.1:-1",
                          "127.0.0.1", "desk.lan"}) {
    SCOPED_TRACE(bad);
    try {
      parse_dial_target(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid port value");
    }
  }
}

TEST(Outbound, OnlyNamesAreLookedUp) {
  EngineHarness h(manual_passes);
  ClosedGate closed;
  // Numeric hosts come back at once; the stuck lookup is never asked.
  EXPECT_EQ(h.run(dial_endpoints("127.0.0.1:40000", stuck_lookup)),
            std::vector<tcp::endpoint>{tcp::endpoint(net::ip::make_address("127.0.0.1"), 40000)});
  EXPECT_EQ(h.run(dial_endpoints("[::1]:40000", stuck_lookup)),
            std::vector<tcp::endpoint>{tcp::endpoint(net::ip::make_address("::1"), 40000)});
  EXPECT_EQ(gate.count(), 0);
  // A name gets what the lookup found, in its order, or its error.
  EXPECT_EQ(h.run(dial_endpoints("desk.test:40000", answering_lookup)),
            (std::vector<tcp::endpoint>{tcp::endpoint(net::ip::make_address("127.0.0.2"), 40000),
                                        tcp::endpoint(net::ip::make_address("127.0.0.3"), 40000)}));
  try {
    h.run(dial_endpoints("desk.test:40000", failing_lookup));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "no such host desk.test");
  }
}

TEST(Outbound, AStuckNameLookupCannotOutlastTheTimeLimit) {
  EngineHarness h([](EngineOptions& o) {
    manual_passes(o);
    o.timings.outbound_handshake = 2s;  // a real handshake on a loaded machine fits
  });
  ClosedGate closed;
  use_my_id(h);
  ScriptedPeer pc(pc_identity("a000000000000000"));
  const std::uint16_t port = pc.listen();
  h.add_peer(pc.identity(), loopback(port));
  const std::string& id = pc.identity().id;

  // By its address the PC is reached although every name lookup would hang.
  rt::spawn(h.engine->executor(), connect_peer(h.engine, id, loopback(port), pc.identity().psk, stuck_lookup),
            "test dial");
  pc.accept();
  pc.server_handshake();
  EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, id);
  pc.close();
  h.wait_event<ev::PeerDisconnected>();
  EXPECT_TRUE(dialling_ends(h));
  EXPECT_EQ(gate.count(), 0);

  // By a name whose lookup hangs, the attempt still ends at its limit.
  const std::string named = "desk.test:" + std::to_string(port);
  h.engine->dialling.with([&](std::set<std::string>& d) { d.insert(id); });
  auto start = std::chrono::steady_clock::now();
  rt::spawn(h.engine->executor(), connect_peer(h.engine, id, named, pc.identity().psk, stuck_lookup), "test dial");
  EXPECT_TRUE(h.wait_diagnostic("[pc-link] " + named + ": 连接超时"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_TRUE(dialling_ends(h));
  EXPECT_EQ(gate.count(), 1);  // and the lookup is still stuck

  // Its late answer goes nowhere.
  gate.release();
  EXPECT_THROW(pc.accept(300ms), Error);
  h.expect_no_event(100ms);
}

TEST(Outbound, DialAddressAddsTheLanPortOnlyWithoutAColon) {
  EXPECT_EQ(dial_address("192.168.1.30"), "192.168.1.30:53317");
  EXPECT_EQ(dial_address("192.168.1.30:40000"), "192.168.1.30:40000");
  EXPECT_EQ(dial_address("[fe80::1]:40000"), "[fe80::1]:40000");
  EXPECT_EQ(dial_address("desk.lan"), "desk.lan:53317");
}

TEST(Outbound, DialsAPairedPcAndRunsTheSession) {
  EngineHarness h(manual_passes);
  use_my_id(h);
  ScriptedPeer pc(pc_identity("a000000000000000"));
  const std::uint16_t port = pc.listen();
  h.add_peer(pc.identity(), loopback(port));

  EXPECT_EQ(dial_pass(h.engine), std::vector<std::string>{pc.identity().id});
  EXPECT_TRUE(dialling(h, pc.identity().id));
  pc.accept();
  WireMessage auth = pc.server_handshake();

  // The client's hello and auth, and its auth sealed with bytes 0-31 as its first frame.
  const json::Value& hello = pc.peer_hello();
  EXPECT_EQ(hello["id"], MY_ID);
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["v"], 1);
  EXPECT_EQ(pc.client_nonce().size(), 32u);
  EXPECT_EQ(auth.header, (json::Value{{"name", get_device_name(*h.engine)}, {"platform", "windows"}, {"t", "auth"}}));
  EXPECT_EQ(pc.recv_counter(), 1u);

  auto connected = h.expect_event<ev::PeerConnected>();
  EXPECT_EQ(connected.id, pc.identity().id);
  EXPECT_EQ(connected.name, "Desk");
  EXPECT_EQ(connected.addr, "127.0.0.1");

  // The session answers like an inbound one, and the PC's stored address stays.
  pc.send(json::Value{{"t", "ping"}});
  EXPECT_EQ(pc.expect("pong").header, (json::Value{{"t", "pong"}}));
  EXPECT_EQ(find_peer(list_peers(*h.engine), pc.identity().id)->last_addr, loopback(port));
  EXPECT_TRUE(dial_pass(h.engine).empty());  // it has a session
  EXPECT_TRUE(dialling(h, pc.identity().id));

  pc.close();
  EXPECT_EQ(h.expect_event<ev::PeerDisconnected>().id, pc.identity().id);
  EXPECT_TRUE(dialling_ends(h));
  // The PC left between two frames: an orderly end, without a line.
  EXPECT_EQ(lines_with(h, "[pc-link] " + loopback(port)), 0u);
}

TEST(Outbound, TheDialerStartsWithTheEngineAndPassesAtOnce) {
  ScriptedPeer pc(pc_identity("a000000000000000"));
  const std::uint16_t port = pc.listen();
  // Stored before the start, so the first pass finds it.
  EngineHarness h([&](EngineOptions& o) {
    std::filesystem::create_directories(o.data_dir);
    Config c;
    c.device_id = MY_ID;
    c.name = "PC";
    c.peers.push_back(pc.identity().peer_record(loopback(port)));
    c.path = o.data_dir / "config.json";
    save_config(c);
  });
  pc.accept(3000ms);
  pc.server_handshake();
  EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, pc.identity().id);
}

TEST(Outbound, OnlyPcsWhoseIdSortsAfterOursAreDialled) {
  EngineHarness h(manual_passes);
  use_my_id(h);
  ScriptedPeer trap(PeerIdentity::fresh());  // where every peer that must not be dialled points
  const std::string trap_addr = loopback(trap.listen());
  ScriptedPeer target(pc_identity("a000000000000000"));
  const std::string target_addr = loopback(target.listen());

  PeerIdentity smaller = pc_identity("4fffffffffffffff");
  PeerIdentity same = pc_identity(MY_ID);
  PeerIdentity prefix = pc_identity("5");  // a proper prefix sorts first
  PeerIdentity phone = PeerIdentity::fresh("Phone", "android");
  phone.id = "b000000000000000";
  PeerIdentity no_addr = pc_identity("c000000000000000");
  PeerIdentity connected = pc_identity("e000000000000000");
  PeerIdentity busy = pc_identity("f000000000000000");
  h.add_peer(target.identity(), target_addr);
  for (const PeerIdentity* p : {&smaller, &same, &prefix, &phone, &connected, &busy}) h.add_peer(*p, trap_addr);
  h.add_peer(no_addr);
  h.engine->dialling.with([&](std::set<std::string>& d) { d.insert(busy.id); });
  ScriptedPeer inbound(connected);  // has a session already
  inbound.connect(h.port());
  inbound.client_handshake();
  h.expect_event<ev::PeerConnected>();

  EXPECT_EQ(dial_pass(h.engine), std::vector<std::string>{target.identity().id});
  target.accept();
  target.server_handshake();
  EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, target.identity().id);
  EXPECT_THROW(trap.accept(300ms), Error);

  // A connection task that finds a live session ends at once, without a line.
  rt::spawn(h.engine->executor(), connect_peer(h.engine, connected.id, trap_addr, connected.psk), "test dial");
  EXPECT_THROW(trap.accept(300ms), Error);
  EXPECT_EQ(lines_with(h, "[pc-link] " + trap_addr), 0u);
}

// Failed key checks of inbound hellos naming a PC may come from anyone who
// knows its id: a PC shown with a key mismatch is dialled all the same, and
// the handshake that proves its key clears the mismatch and the failures, as
// an inbound one does (such a PC never dials in: only the lower id dials).
TEST(Outbound, APcShownWithAKeyMismatchIsStillDialledAndItsHandshakeClearsIt) {
  EngineHarness h(manual_passes);
  use_my_id(h);
  ScriptedPeer pc(pc_identity("d000000000000000"));
  const std::string id = pc.identity().id;
  h.add_peer(pc.identity(), loopback(pc.listen()));
  h.engine->key_mismatch.with([&](std::set<std::string>& k) { k.insert(id); });
  h.engine->key_failures.with([&](std::map<std::string, KeyFailures>& f) { f[id].elsewhere = 2; });

  EXPECT_EQ(dial_pass(h.engine), std::vector<std::string>{id});
  pc.accept();
  pc.server_handshake();
  EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, id);
  EXPECT_FALSE(h.engine->key_mismatch.with([&](std::set<std::string>& k) { return k.contains(id); }));
  EXPECT_FALSE(h.engine->key_failures.with([&](std::map<std::string, KeyFailures>& f) { return f.contains(id); }));
}

TEST(Outbound, RefusedHelloIsLoggedAndRetriedOnEveryPass) {
  EngineHarness h([](EngineOptions& o) { o.timings.dial_period = 150ms; });
  use_my_id(h);
  ScriptedPeer pc(pc_identity("a000000000000000"));
  const std::uint16_t port = pc.listen();
  h.add_peer(pc.identity(), loopback(port));
  const std::string line =
      "[pc-link] " + loopback(port) + ": session refused: {\"code\":\"unknown_device\",\"t\":\"error\"}";
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    pc.accept(3000ms);
    pc.read_hello();
    pc.send_plain(json::Value{{"code", "unknown_device"}, {"t", "error"}});
    pc.expect_closed();
    auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (lines_with(h, line) < attempt && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lines_with(h, line), attempt);
  }
}

TEST(Outbound, FailedAttemptsAreLoggedAndLeaveNoMark) {
  EngineHarness h([](EngineOptions& o) {
    manual_passes(o);
    o.timings.outbound_handshake = 2s;  // a real handshake on a loaded machine fits
  });
  use_my_id(h);
  struct Case {
    std::string what;
    std::function<void(ScriptedPeer&)> server;  // what the dialled PC does, if it is reached
    std::string error;
    std::string psk_override;         // stored psk text, when not the peer's own
    std::optional<std::string> addr;  // stored address, when not the listener's
  } cases[] = {
      {"silent after connect", [](ScriptedPeer&) {}, "连接超时", "", std::nullopt},
      {"hello answered, no auth",
       [](ScriptedPeer& pc) {
         pc.read_hello();
         pc.answer_hello();
       },
       "连接超时", "", std::nullopt},
      {"another key",
       [](ScriptedPeer& pc) {
         HandshakePlan plan;
         plan.psk = PeerIdentity::fresh().psk;
         EXPECT_THROW(pc.server_handshake(plan), crypto::DecryptError);
       },
       "decryption failed", "", std::nullopt},
      {"another kind than auth",
       [](ScriptedPeer& pc) {
         HandshakePlan plan;
         plan.auth_kind = "ping";
         pc.server_handshake(plan);
       },
       "expected auth", "", std::nullopt},
      {"nobody listening", nullptr, "Connection refused (os error 111)", "", loopback(unused_port())},
      {"stored psk not base64", nullptr, "Invalid symbol 42, offset 0.", "***", std::nullopt},
      {"port out of range", nullptr, "invalid port value", "", std::string("127.0.0.1:99999")},
  };
  char next = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer pc(pc_identity(std::string(1, next++) + "000000000000000"));
    const std::string addr = c.addr.value_or(loopback(pc.listen()));
    Peer record = pc.identity().peer_record(addr);
    if (!c.psk_override.empty()) record.psk = c.psk_override;
    h.engine->config.with([&](Config& cfg) { upsert_peer(cfg, record); });

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dial_pass(h.engine).size(), 1u);
    if (c.server) {
      pc.accept();
      c.server(pc);
    }
    EXPECT_TRUE(h.wait_diagnostic("[pc-link] " + addr + ": " + c.error)) << c.error;
    EXPECT_TRUE(dialling_ends(h));
    if (c.error == "连接超时") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    }
    h.engine->config.with([&](Config& cfg) { std::erase_if(cfg.peers, [&](const Peer& p) { return p.id == record.id; }); });
  }
  // The dialling side never marks a key mismatch; no session was announced.
  EXPECT_TRUE(h.engine->key_mismatch.with([](std::set<std::string>& k) { return k.empty(); }));
  h.expect_no_event(100ms);
}

namespace {

// This process's IPv4 sockets whose local (or remote) port is `port`, each
// with whether it is closed on exec.
std::vector<bool> sockets_on_port(std::uint16_t port, bool remote) {
  std::vector<bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                    : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (rc != 0 || a.sin_family != AF_INET || ntohs(a.sin_port) != port) continue;
    found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

}  // namespace

// A program the desktop starts later (a web view's process, the application
// that opens a received file) must not inherit the engine's sockets: the port
// would stay taken after the program ends, and a closed session would stay
// open to the peer.
TEST(Outbound, NoSocketOfTheEngineIsLeftToStartedPrograms) {
  EngineHarness h(manual_passes);
  use_my_id(h);
  ScriptedPeer phone(PeerIdentity::fresh("Pixel", "android"));
  h.add_peer(phone.identity());
  phone.connect(h.port());
  phone.client_handshake();
  EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, phone.identity().id);

  ScriptedPeer pc(pc_identity("a000000000000000"));
  const std::uint16_t pc_port = pc.listen();
  h.add_peer(pc.identity(), loopback(pc_port));
  EXPECT_EQ(dial_pass(h.engine), std::vector<std::string>{pc.identity().id});
  pc.accept();
  pc.server_handshake();
  EXPECT_EQ(h.expect_event<ev::PeerConnected>().id, pc.identity().id);

  // The TCP listener, the UDP responder and the phone's accepted connection.
  std::vector<bool> local = sockets_on_port(h.port(), false);
  EXPECT_EQ(local.size(), 3u);
  for (bool cloexec : local) EXPECT_TRUE(cloexec);
  // The connection the engine dialled to the PC.
  std::vector<bool> dialled = sockets_on_port(pc_port, true);
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_TRUE(dialled[0]);
}
