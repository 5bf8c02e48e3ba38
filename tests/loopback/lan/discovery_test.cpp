// Discovery of other PCs on loopback with the multicast group off: loops that
// find each other and pair, announcements of every kind from a test socket,
// switching on twice or off and on quickly, and a port already taken.
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/broadcast.hpp"
#include "core/engine/pairing.hpp"
#include "core/lan/discovery.hpp"
#include "core/lan/lan_pair.hpp"
#include "tests/loopback/lan/discovery_support.hpp"
#include "tests/support/engine_harness.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace zelto::lan::testing;
using namespace std::chrono_literals;

TEST(LanAnnounce, WrittenInFieldOrderAndReadStrictly) {
  EXPECT_EQ(announce("pc-1", "书房", 53317), R"({"v":1,"id":"pc-1","name":"书房","platform":"windows","port":53317})");
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"v":1,"id":"a","name":"n","platform":"windows","port":53317})", true},
      {R"({"port":1,"platform":"p","name":"n","id":"a","v":1,"extra":[1,2]})", true},
      {R"([1,"a","n","windows",53317])", true},
      {R"({"v":2,"id":"a","name":"n","platform":"windows","port":53317})", true},  // read; ignored by version
      {R"({"v":1,"id":"a","name":"n","platform":"windows"})", false},
      {R"({"v":1,"id":"a","name":"n","platform":"windows","port":70000})", false},
      {R"({"v":256,"id":"a","name":"n","platform":"windows","port":1})", false},
      {R"({"v":1,"id":"a","name":"n","platform":"windows","port":-1})", false},
      {R"({"v":1,"id":"a","name":"n","platform":"windows","port":1.5})", false},
      {R"({"v":1,"id":5,"name":"n","platform":"windows","port":1})", false},
      {R"([1,"a","n","windows"])", false},
      {R"({"v":1,"id":"a","name":"n","platform":"windows","port":1} x)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lan::parse_announce(c.text).has_value(), c.valid) << c.text;
  std::optional<lan::Announce> arr = lan::parse_announce(R"([1,"a","n","linux",80])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->id, "a");
  EXPECT_EQ(arr->name, "n");
  EXPECT_EQ(arr->platform, "linux");
  EXPECT_EQ(arr->port, 80);
}

// Two loops receiving on 127.0.0.2 and 127.0.0.3, each "broadcasting" to the
// other: each lists the other with its engine's port, and that address pairs.
TEST(LanDiscovery, TwoLoopsFindEachOtherAndPair) {
  auto fast_dial = [](EngineOptions& o) { o.timings.dial_period = 200ms; };
  EngineHarness a(fast_dial), b(fast_dial);
  const std::uint16_t port = free_udp_port();
  lan::DiscoveryOptions oa = test_options(port, "127.0.0.2", "127.0.0.3");
  oa.announced_port = a.port();
  lan::DiscoveryOptions ob = test_options(port, "127.0.0.3", "127.0.0.2");
  ob.announced_port = b.port();
  Reports ra, rb;  // outlive the loops that report to them
  lan::Discovery da(oa), db(ob);
  const std::string a_id = get_device_id(*a.engine), b_id = get_device_id(*b.engine);
  da.set_enabled(true, a_id, "Desk A", ra.callback());
  db.set_enabled(true, b_id, "Desk B", rb.callback());

  std::optional<json::Value> seen_by_a = ra.wait_for([&](const json::Value& d) { return lists_id(d, b_id); });
  std::optional<json::Value> seen_by_b = rb.wait_for([&](const json::Value& d) { return lists_id(d, a_id); });
  ASSERT_TRUE(seen_by_a);
  ASSERT_TRUE(seen_by_b);
  EXPECT_EQ((*seen_by_a)["devices"], (json::Value::array({json::Value{{"addr", "127.0.0.1"},
                                                                      {"id", b_id},
                                                                      {"name", "Desk B"},
                                                                      {"platform", "windows"},
                                                                      {"port", b.port()}}})));
  EXPECT_FALSE(lists_id((*seen_by_a)["devices"], a_id));
  EXPECT_EQ(da.state()["running"], true);
  EXPECT_EQ(da.state()["devices"], (*seen_by_a)["devices"]);

  const json::Value listed = (*seen_by_a)["devices"][0];
  const std::string addr = listed["addr"].get<std::string>() + ":" + std::to_string(listed["port"].get<int>());
  std::future<json::Value> paired = a.start(lan::lan_pair(a.engine, addr, {}));
  answer_pair_request(*b.engine, b.wait_event<ev::PairRequest>().req, true);
  ASSERT_EQ(paired.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(paired.get()["id"], b_id);
  // The pairing holds a live session that carries a clip.
  EXPECT_EQ(a.wait_event<ev::PeerConnected>(15s).id, b_id);
  EXPECT_EQ(b.wait_event<ev::PeerConnected>(15s).id, a_id);
  send_clip_to_peers(*a.engine, ClipContent::from_text("found by discovery"));
  EXPECT_EQ(b.wait_event<ev::Clip>(10s).content.text, "found by discovery");

  // Off: the list stays for lan_state.
  da.set_enabled(false, {}, {}, {});
  EXPECT_EQ(da.state()["running"], false);
  EXPECT_FALSE(da.state()["devices"].empty());
}

namespace {

// One loop on 127.0.0.2 fed by test sockets on 127.0.0.4 and 127.0.0.5, with
// a prober that records its calls.
class DiscoveryFeed : public ::testing::Test {
 protected:
  DiscoveryFeed() : port(free_udp_port()) {
    lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
    o.prober = [this](const std::string& addr, std::uint16_t p) {
      std::lock_guard lock(m);
      probed.emplace_back(addr, p);
      return p != 9;  // port 9: an engine that does not answer
    };
    discovery = std::make_unique<lan::Discovery>(o);
    discovery->set_enabled(true, "me", "This PC", reports.callback());
  }

  // Announces `id` from 127.0.0.4 until it is listed (the loop's socket may
  // not be bound yet when the first one goes out).
  bool announce_until_listed(const std::string& id, Millis limit = 20000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      four.send_to("127.0.0.2", port, announce(id, "Marker", 1000));
      if (reports.wait_for([&](const json::Value& d) { return lists_id(d, id); }, 500ms)) return true;
    }
    return false;
  }

  // Once the loop listens ("ready" listed), sends the datagrams from 127.0.0.4
  // (or .5) and then a marker announcement, and waits until the marker is
  // listed: everything sent before it has been read by then.
  void feed(const std::vector<std::pair<std::string, std::string>>& from_and_data, const std::string& marker) {
    ASSERT_TRUE(announce_until_listed("ready"));
    for (const auto& [from, data] : from_and_data) (from == "127.0.0.5" ? five : four).send_to("127.0.0.2", port, data);
    ASSERT_TRUE(announce_until_listed(marker));
  }

  std::vector<std::pair<std::string, std::uint16_t>> probes_of_port(std::uint16_t p) {
    std::lock_guard lock(m);
    std::vector<std::pair<std::string, std::uint16_t>> out;
    for (const auto& call : probed)
      if (call.second == p) out.push_back(call);
    return out;
  }

  std::uint16_t port;
  TestUdp four{"127.0.0.4"}, five{"127.0.0.5"};
  std::mutex m;
  std::vector<std::pair<std::string, std::uint16_t>> probed;
  Reports reports;
  std::unique_ptr<lan::Discovery> discovery;
};

}  // namespace

TEST_F(DiscoveryFeed, OnlyValidForeignConfirmedAnnouncementsAreListed) {
  std::string padded = R"({"v":1,"id":"big","name":"Big","platform":"windows","port":1001,"pad":")";
  padded += std::string(2100 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 2100u);
  std::string fits = R"({"v":1,"id":"fits","name":"Fits","platform":"windows","port":1002,"pad":")";
  fits += std::string(2024 - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 2024u);
  feed({{"127.0.0.4", announce("me", "Myself", 1003)},
        {"127.0.0.4", R"({"v":2,"id":"v2","name":"V2","platform":"windows","port":1004})"},
        {"127.0.0.4", R"({"v":1,"id":"noport","name":"N","platform":"windows"})"},
        {"127.0.0.4", R"({"v":1,"id":"bigport","name":"N","platform":"windows","port":70000})"},
        {"127.0.0.4", R"([1,"arr","Array","windows",1005])"},
        {"127.0.0.4", R"({"port":1006,"extra":true,"platform":"linux","name":"Extra","id":"extra","v":1})"},
        {"127.0.0.4", announce("dup", "Dup", 1007)},
        {"127.0.0.5", announce("dup", "Dup elsewhere", 1008)},
        {"127.0.0.4", padded},
        {"127.0.0.4", fits},
        {"127.0.0.4", announce("silent", "Silent", 9)},
        {"127.0.0.4", "not json at all"}},
       "marker-1");
  const std::vector<lan::LanDevice> listed = discovery->devices();
  std::set<std::string> ids;
  for (const lan::LanDevice& d : listed) ids.insert(d.id);
  EXPECT_EQ(ids, (std::set<std::string>{"ready", "arr", "extra", "dup", "fits", "marker-1"}));
  // "dup" from two addresses is two PCs, each listed at its own address.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const lan::LanDevice& d) { return d.id == "dup"; }), 2);
  for (const lan::LanDevice& d : listed) {
    if (d.id == "dup") {
      EXPECT_EQ(d, (d.addr == "127.0.0.4" ? lan::LanDevice{"127.0.0.4", 1007, "dup", "Dup", "windows"}
                                          : lan::LanDevice{"127.0.0.5", 1008, "dup", "Dup elsewhere", "windows"}));
    } else if (d.id == "extra") {
      EXPECT_EQ(d, (lan::LanDevice{"127.0.0.4", 1006, "extra", "Extra", "linux"}));
    } else if (d.id == "arr") {
      EXPECT_EQ(d.port, 1005);
    }
  }
  // "silent" was probed once, and failed.
  EXPECT_FALSE(probes_of_port(1008).empty());
  EXPECT_EQ(probes_of_port(9).size(), 1u);
  EXPECT_TRUE(probes_of_port(1001).empty());
  EXPECT_TRUE(probes_of_port(1003).empty());
}

TEST_F(DiscoveryFeed, NewNameIsUpdatedInPlace) {
  feed({{"127.0.0.4", announce("first", "Old name", 1010)}}, "marker-1");
  feed({{"127.0.0.4", announce("second", "Second", 1011)}}, "marker-2");
  const std::vector<lan::LanDevice> before = discovery->devices();
  feed({{"127.0.0.4", announce("first", "New name", 1012)}}, "marker-3");
  ASSERT_TRUE(reports.wait_for([](const json::Value& d) {
    for (const json::Value& x : d)
      if (x["id"] == "first" && x["name"] == "New name") return true;
    return false;
  }));
  const std::vector<lan::LanDevice> after = discovery->devices();
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
  auto first = std::find_if(after.begin(), after.end(), [](const lan::LanDevice& d) { return d.id == "first"; });
  EXPECT_EQ(first->name, "New name");
  EXPECT_EQ(first->port, 1012);
}

TEST_F(DiscoveryFeed, SwitchedOnTwiceStartsOneLoop) {
  discovery->set_enabled(true, "me", "This PC", reports.callback());
  EXPECT_EQ(discovery->loops_started(), 1u);
  feed({}, "marker-1");
}

// Off and on again before the old loop's cycle ends: the list starts empty,
// and the new loop gets the port and receives.
TEST_F(DiscoveryFeed, QuickOffAndOnStillReceives) {
  feed({}, "marker-1");
  discovery->set_enabled(false, {}, {}, {});
  discovery->set_enabled(true, "me", "This PC", reports.callback());
  EXPECT_EQ(discovery->loops_started(), 2u);
  EXPECT_TRUE(discovery->devices().empty());
  const std::size_t reports_before = reports.count();
  EXPECT_TRUE(announce_until_listed("marker-2"));
  EXPECT_GT(reports.count(), reports_before);
  EXPECT_FALSE(lists_id(discovery->state()["devices"], "marker-1"));
}

// Another program holds the port: the loop still announces (in field order,
// to every target) but never reports anyone; it says once, on the page and
// in the log, that it cannot listen.
TEST(LanDiscovery, PortTakenStillAnnouncesButNeverReports) {
  const std::uint16_t port = free_udp_port();
  TestUdp holder("127.0.0.2", port);  // takes the loop's receive address
  TestUdp target("127.0.0.3", port);  // the "broadcast" address it announces to
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.3");
  o.prober = [](const std::string&, std::uint16_t) { return true; };
  o.announced_port = 4242;
  std::mutex m;
  std::vector<std::string> lines;
  o.log = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  };
  Reports reports;
  o.cycle_ended = reports.cycle_callback();
  lan::Discovery d(o);
  d.set_enabled(true, "me", "名字", reports.callback());
  std::optional<std::string> heard = target.receive(10000ms);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, R"({"v":1,"id":"me","name":"名字","platform":"windows","port":4242})");
  TestUdp other("127.0.0.4");
  // Another PC announces in two whole cycles, and neither reports it.
  const std::uint64_t from = reports.cycles_ended();
  for (std::uint64_t n = from + 1; n <= from + 3; ++n) {
    other.send_to("127.0.0.2", port, announce("other", "Other", 1000));
    ASSERT_TRUE(reports.wait_cycles(n));
  }
  const std::string problem = "UDP 端口 " + std::to_string(port) + " 已被其他程序占用，无法发现附近的电脑";
  ASSERT_EQ(reports.count(), 1u);
  EXPECT_EQ(reports.got[0], (json::Value{{"devices", json::Value::array()}, {"problem", problem}}));
  EXPECT_TRUE(d.devices().empty());
  EXPECT_EQ(d.state()["problem"], problem);
  EXPECT_EQ(d.state()["running"], true);
  std::lock_guard lock(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[lan] discovery: cannot listen on UDP port " + std::to_string(port) +
                          " (Address already in use); other PCs cannot be found");
}

// A group that cannot be joined (here an address that is no group at all, as
// ENODEV is on a PC without a default route): the bound socket is kept, one
// line says so, and announcements still arrive.
TEST(LanDiscovery, GroupRefusedStillReceives) {
  const std::uint16_t port = free_udp_port();
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
  o.group = "127.0.0.9";
  o.prober = [](const std::string&, std::uint16_t) { return true; };
  std::mutex m;
  std::vector<std::string> lines;
  o.log = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  };
  Reports reports;
  lan::Discovery d(o);
  d.set_enabled(true, "me", "This PC", reports.callback());
  TestUdp other("127.0.0.4");
  std::optional<json::Value> listed;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    other.send_to("127.0.0.2", port, announce("other", "Other", 1000));
    listed = reports.wait_for([](const json::Value& v) { return lists_id(v, "other"); }, 500ms);
  }
  EXPECT_TRUE(listed);
  std::lock_guard lock(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[lan] discovery: could not join the group 127.0.0.9")) << lines[0];
}

namespace {

// TCP hosts that take every connection and never answer: announced engines
// that do not reply to the probe. One listening socket per address (each
// with its port); a held connection stays open until the host goes, a
// dropped one is closed at once (the probe then fails without waiting).
class SilentHost {
 public:
  enum Mode { hold, drop };
  explicit SilentHost(std::vector<std::string> addresses = {"127.0.0.4"}, Mode mode = hold) : mode_(mode) {
    for (const std::string& address : addresses) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      listeners_.push_back(fd);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0)
        throw Error("cannot listen on " + address);
      socklen_t n = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
      ports_[address] = ntohs(sa.sin_port);
    }
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentHost() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    for (int fd : listeners_) ::close(fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port(const std::string& address = "127.0.0.4") const { return ports_.at(address); }
  std::size_t accepted() {
    std::lock_guard lock(m_);
    return count_;
  }
  bool wait_accepted(std::size_t n, Millis limit = 20000ms) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  // Every connection held so far has been closed by the prober within `limit`.
  bool all_closed_within(Millis limit) {
    std::vector<int> fds;
    {
      std::lock_guard lock(m_);
      fds = accepted_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int fd : fds) {
      for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[256];
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN)) break;  // the greeting is read and dropped
      }
    }
    return true;
  }

 private:
  void serve() {
    std::vector<pollfd> p;
    for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
    p.push_back({stop_[0], POLLIN, 0});
    for (;;) {
      if (::poll(p.data(), p.size(), -1) < 0 && errno == EINTR) continue;
      if (p.back().revents) return;
      for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (!p[i].revents) continue;
        const int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(m_);
        ++count_;
        if (mode_ == hold)
          accepted_.push_back(c);
        else
          ::close(c);
        cv_.notify_all();
      }
    }
  }
  Mode mode_;
  std::vector<int> listeners_;
  std::map<std::string, std::uint16_t> ports_;
  int stop_[2] = {-1, -1};
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::vector<int> accepted_;
  std::thread thread_;
};

// Probes as the program makes them (no prober injected), with a deadline far
// longer than any test waits: only switching off can end one early.
lan::DiscoveryOptions hanging_probe_options(std::uint16_t port) {
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
  o.probe_deadline = 60000ms;
  o.probe_phase = 60000ms;
  o.probes_in_flight = 4;
  o.devices_per_address = 3;
  return o;
}

// Announces `count` different PCs from `from`, all pointing at `port`.
void flood(const TestUdp& from, std::uint16_t discovery_port, const std::string& prefix, int count,
           std::uint16_t port) {
  for (int i = 0; i < count; ++i) from.send_to("127.0.0.2", discovery_port, announce(prefix + std::to_string(i), "Fake", port));
}

// The time between a flood's rounds; a round longer than `burst` datagrams
// (when given) goes out in bursts 5 ms apart, so that the loop's receive
// buffer takes it.
struct FloodPace {
  Millis round = 50ms;
  std::size_t burst = 0;
};

// Announcers on `addresses` that never stop: every 50 ms, each address
// announces its `ids` PCs. Once a real PC
// joins, it announces at the end of each round, where the first ones heard
// leave it out. A round fits in the loop's receive buffer (256 such
// datagrams on Linux by default), so the real PC's datagram is not simply
// dropped behind its own round while the loop listens.
class Flood {
 public:
  // The port the `i`th PC of `address` announces.
  using PortOf = std::function<std::uint16_t(const std::string& address, int i)>;
  Flood(std::uint16_t discovery_port, const std::vector<std::string>& addresses, int ids, const PortOf& port_of,
        FloodPace pace = FloodPace{})
      : discovery_port_(discovery_port), pace_(pace) {
    for (const std::string& address : addresses) {
      senders_.push_back(std::make_unique<TestUdp>(address));
      for (int i = 0; i < ids; ++i)
        rounds_.emplace_back(senders_.size() - 1,
                             announce("fake-" + address + "-" + std::to_string(i), "Fake", port_of(address, i)));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The real PC announces from now on, in the rounds where `speaks` (if
  // given) says so.
  void join(std::uint16_t real_port, std::function<bool()> speaks = {}) {
    std::lock_guard lock(m_);
    real_ = announce("real", "Real PC", real_port);
    speaks_ = std::move(speaks);
  }

 private:
  void run() {
    const TestUdp real_pc("127.0.0.1");
    std::unique_lock lock(m_);
    while (!stopped_) {
      std::size_t sent = 0;
      for (const auto& [sender, datagram] : rounds_) {
        senders_[sender]->send_to("127.0.0.2", discovery_port_, datagram);
        if (pace_.burst && ++sent % pace_.burst == 0 && cv_.wait_for(lock, 5ms, [&] { return stopped_; })) return;
      }
      if (real_ && (!speaks_ || speaks_())) real_pc.send_to("127.0.0.2", discovery_port_, *real_);
      cv_.wait_for(lock, pace_.round, [&] { return stopped_; });  // the announcers' pace
    }
  }
  std::uint16_t discovery_port_;
  FloodPace pace_;
  std::vector<std::unique_ptr<TestUdp>> senders_;
  std::vector<std::pair<std::size_t, std::string>> rounds_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<std::string> real_;
  std::function<bool()> speaks_;
  std::thread thread_;
};

}  // namespace

// Announcers that never stop, from one address or many, whose engines never
// answer or hang up at once, were being probed before a real PC starts to
// announce: the loop takes on a bounded number per cycle, and the real PC is
// listed within a few cycles all the same, alone, while the fakes are still
// probed beside it. That holds too when the real PC is heard only while the
// loop probes, once the flood has filled a receive buffer nobody reads.
TEST(LanDiscovery, AFloodOfAnnouncersDoesNotHideARealPcForLong) {
  struct Case {
    const char* what;
    int addresses, ids;
    SilentHost::Mode mode;
    std::size_t per_address;
    bool only_while_probing;  // the real PC announces then and only then
    // Cycles it may take: the one under way, the one that hears it, one to
    // reach it behind the addresses never probed yet, and one to spare;
    // one more when it is heard while probing (probed in the cycle after).
    std::uint64_t cycles;
  };
  const Case cases[] = {
      // One host with hundreds of ids: a few probes for that address.
      {"200 ids from one address, never answering", 1, 200, SilentHost::hold, 3, false, 4},
      // More announcers than a cycle takes on (64): which are probed matters.
      {"8 ids from each of 9 addresses, hanging up", 9, 8, SilentHost::drop, 8, false, 4},
      // More than the probe phase reaches: the order of probing matters too.
      {"8 ids from each of 9 addresses, never answering", 9, 8, SilentHost::hold, 8, false, 4},
      {"8 ids from each of 16 addresses, never answering", 16, 8, SilentHost::hold, 8, false, 4},
      // Heard only while the loop probes: it listens then too.
      {"8 ids from each of 9 addresses, never answering; the real PC heard only while probing", 9, 8,
       SilentHost::hold, 8, true, 5},
  };
  // A failed case (ASSERT returns from the lambda) leaves the next ones run.
  auto check = [](const Case& c) {
    EngineHarness real;
    const std::uint16_t port = free_udp_port();
    const std::vector<std::string> addresses = loopback_addresses(c.addresses == 1 ? 4 : 10, c.addresses);
    SilentHost fakes(addresses, c.mode);
    lan::DiscoveryOptions o = hanging_probe_options(port);
    o.probe_deadline = 300ms;
    o.probe_phase = 600ms;
    o.devices_per_address = c.per_address;
    Reports reports;
    // Connections taken by the end of the last cycle: more, and the loop is
    // probing.
    std::atomic<std::size_t> accepted_by_cycle_end{0};
    o.cycle_ended = [&, tick = reports.cycle_callback()] {
      accepted_by_cycle_end = fakes.accepted();
      tick();
    };
    lan::Discovery d(o);
    d.set_enabled(true, "me", "This PC", reports.callback());
    Flood announcers(port, addresses, c.ids, [&](const std::string& address, int) { return fakes.port(address); });
    // The loop hears the flood and probes it before the real PC starts.
    ASSERT_TRUE(fakes.wait_accepted(1, 60000ms));
    const std::uint64_t before = reports.cycles_ended();
    const std::size_t probed_before = fakes.accepted();
    std::function<bool()> speaks;
    if (c.only_while_probing)
      // From the sixth round after the cycle's probes began: five rounds are
      // more than the receive buffer holds.
      speaks = [&, cycle = std::uint64_t(0), rounds = 0]() mutable {
        if (fakes.accepted() <= accepted_by_cycle_end) return false;
        if (reports.cycles_ended() != cycle) {
          cycle = reports.cycles_ended();
          rounds = 0;
        }
        return ++rounds > 5;
      };
    announcers.join(real.port(), speaks);
    std::optional<json::Value> listed =
        reports.wait_within_cycles([](const json::Value& v) { return lists_id(v, "real"); }, before + c.cycles);
    ASSERT_TRUE(listed) << "not listed within " << c.cycles << " cycles";
    EXPECT_EQ((*listed)["devices"].size(), 1u);
    EXPECT_TRUE(fakes.wait_accepted(probed_before + 1));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

// More announcers than a cycle takes on, none answering, probed one at a
// time: each cycle probes one of every address before a second of any, and
// the cycles take turns, so every announcer is reached within as many
// cycles as it takes to probe them all once.
TEST(LanDiscovery, CyclesTakeAnnouncersInTurnByAddress) {
  const std::uint16_t port = free_udp_port();
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
  o.announcers_per_cycle = 4;
  o.probes_in_flight = 1;
  Reports reports;
  std::mutex m;
  std::map<std::uint64_t, std::vector<std::uint16_t>> probed;  // ports, by cycle
  o.prober = [&](const std::string&, std::uint16_t p) {
    const std::uint64_t cycle = reports.cycles_ended() + 1;
    std::lock_guard lock(m);
    probed[cycle].push_back(p);
    return false;
  };
  o.cycle_ended = reports.cycle_callback();
  lan::Discovery d(o);
  d.set_enabled(true, "me", "This PC", reports.callback());
  // 3 addresses with 3 PCs each; the port tells address (tens) and PC.
  const std::vector<std::string> addresses = loopback_addresses(10, 3);
  Flood announcers(port, addresses, 3, [](const std::string& address, int i) {
    return static_cast<std::uint16_t>(1000 + 10 * std::stoi(address.substr(address.rfind('.') + 1)) + i);
  });
  // A first cycle that probed all it may, then three more.
  std::uint64_t first = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (first == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t n = reports.cycles_ended() + 1;
    ASSERT_TRUE(reports.wait_cycles(n));
    std::lock_guard lock(m);
    if (probed[n].size() == 4) first = n;
  }
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(reports.wait_cycles(first + 3));
  d.set_enabled(false, {}, {}, {});
  std::lock_guard lock(m);
  std::set<std::uint16_t> reached;
  for (std::uint64_t n = first; n <= first + 3; ++n) {
    const std::vector<std::uint16_t>& ports = probed[n];
    ASSERT_EQ(ports.size(), 4u) << "cycle " << n;
    std::set<int> first_three;
    for (std::size_t i = 0; i < 3; ++i) first_three.insert(ports[i] / 10);
    EXPECT_EQ(first_three.size(), 3u) << "cycle " << n << " probed an address twice before another once";
    // Three cycles after the first probe the nine all at least once.
    if (n > first) reached.insert(ports.begin(), ports.end());
  }
  EXPECT_EQ(reached.size(), 9u);
}

// A flood of PCs that all answer, from one address: only a few are listed
// for it, while another address still gets its PC listed.
TEST(LanDiscovery, DevicesListedPerAddressAreBounded) {
  const std::uint16_t port = free_udp_port();
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
  o.devices_per_address = 3;
  o.devices_max = 5;
  o.prober = [](const std::string&, std::uint16_t) { return true; };
  Reports reports;
  lan::Discovery d(o);
  d.set_enabled(true, "me", "This PC", reports.callback());
  TestUdp four("127.0.0.4"), five("127.0.0.5"), six("127.0.0.6");
  auto count_at = [&](const std::string& addr) {
    std::size_t n = 0;
    for (const lan::LanDevice& dev : d.devices()) n += dev.addr == addr;
    return n;
  };
  // Sends until `done` holds (each round gives the loop a second).
  auto until = [&](const std::function<void()>& send, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      send();
      const std::size_t seen = reports.count();
      std::unique_lock lock(reports.m);
      reports.cv.wait_for(lock, 1000ms, [&] { return reports.got.size() > seen; });
    }
    return done();
  };
  auto flood_four = [&] { flood(four, port, "fake-", 2000, 1000); };
  auto from_five = [&] { five.send_to("127.0.0.2", port, announce("five", "Five", 1000)); };
  auto from_six = [&] {
    for (int i = 0; i < 3; ++i) six.send_to("127.0.0.2", port, announce("six-" + std::to_string(i), "Six", 1000));
  };
  ASSERT_TRUE(until(flood_four, [&] { return count_at("127.0.0.4") >= 3; }));
  ASSERT_TRUE(until(from_five, [&] { return count_at("127.0.0.5") >= 1; }));
  ASSERT_TRUE(until(from_six, [&] { return d.devices().size() >= 5; }));
  auto count_by_address = [&] {
    std::map<std::string, int> out;
    for (const lan::LanDevice& dev : d.devices()) ++out[dev.addr];
    return out;
  };
  std::map<std::string, int> per_address = count_by_address();
  EXPECT_EQ(per_address["127.0.0.4"], 3);
  EXPECT_EQ(per_address["127.0.0.5"], 1);
  EXPECT_EQ(per_address["127.0.0.6"], 1);
  EXPECT_EQ(d.devices().size(), 5u);

  // Later rounds update what is listed and add nothing.
  const std::size_t seen = reports.count();
  EXPECT_TRUE(until(
      [&] {
        flood_four();
        from_five();
        from_six();
      },
      [&] { return reports.count() > seen + 1; }));
  EXPECT_EQ(count_by_address(), per_address);
}

// A PC listed while the tab was open before is heard again after the tab
// is reopened, among announcers from 1,000 addresses never probed whose
// engines never answer (each probe takes its whole deadline, and a cycle
// probes only a few): having answered before, it is probed first and listed
// within a few cycles.
TEST(LanDiscovery, APcConfirmedBeforeGoesBeforeAFloodNeverProbed) {
  const std::uint16_t port = free_udp_port();
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
  o.probes_in_flight = 2;
  o.probe_phase = 600ms;
  o.prober = [](const std::string&, std::uint16_t p) {
    if (p == 2000) return true;
    std::this_thread::sleep_for(300ms);  // an engine that never answers
    return false;
  };
  Reports reports;
  o.cycle_ended = reports.cycle_callback();
  lan::Discovery d(o);
  auto lists_real = [](const json::Value& v) { return lists_id(v, "real"); };
  d.set_enabled(true, "me", "This PC", reports.callback());
  {
    Repeater real("127.0.0.1", port, announce("real", "Real PC", 2000));
    ASSERT_TRUE(reports.wait_for(lists_real, 30000ms));
  }
  d.set_enabled(false, {}, {}, {});
  std::vector<std::string> addresses;
  for (int i = 0; i < 1000; ++i) addresses.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  Flood fakes(port, addresses, 1, [](const std::string&, int) { return 1000; }, {1000ms, 50});
  Repeater real("127.0.0.1", port, announce("real", "Real PC", 2000));
  const std::size_t reported = reports.count();
  // The cycle the old loop ends with may still count after this.
  const std::uint64_t before = reports.cycles_ended();
  d.set_enabled(true, "me", "This PC", reports.callback());
  const std::optional<json::Value> listed = reports.wait_within_cycles(lists_real, before + 4, reported);
  EXPECT_TRUE(listed) << "not listed again within 3 cycles";
}

// A host that announces a real PC's id from its own address many times a
// second, whether its engine answers or not, and whether it starts before
// the real PC or after the real PC is listed: the real PC is probed at its
// own address and listed there, and stays so; the other host, when its
// engine answers, is an entry of its own.
TEST(LanDiscovery, AnIdHeardFromAnotherAddressIsNotTakenOver) {
  struct Case {
    const char* what;
    bool mimic_answers, real_first;
  };
  const Case cases[] = {
      {"the mimic is heard first and answers", true, false},
      {"the mimic is heard first and does not answer", false, false},
      {"the real PC is listed first; the mimic answers", true, true},
  };
  auto check = [](const Case& c) {
    const std::uint16_t port = free_udp_port();
    lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
    std::atomic<int> mimic_probes{0};
    o.prober = [&](const std::string&, std::uint16_t p) {
      if (p == 2000) return true;
      ++mimic_probes;
      return c.mimic_answers;
    };
    Reports reports;
    o.cycle_ended = reports.cycle_callback();
    lan::Discovery d(o);
    d.set_enabled(true, "me", "This PC", reports.callback());
    auto at_home = [](const json::Value& v) {
      std::optional<json::Value> e = entry_at(v, "127.0.0.1", "real");
      return e && (*e)["port"] == 2000;
    };
    std::optional<Repeater> mimic, real;
    auto start_mimic = [&] { mimic.emplace("127.0.0.4", port, announce("real", "Real PC", 3000), 10ms); };
    if (!c.real_first) {
      start_mimic();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (mimic_probes == 0 && std::chrono::steady_clock::now() < deadline) reports.wait_cycles(reports.cycles_ended() + 1);
      ASSERT_GT(mimic_probes.load(), 0);
    }
    std::uint64_t before = reports.cycles_ended();
    real.emplace("127.0.0.1", port, announce("real", "Real PC", 2000));
    ASSERT_TRUE(reports.wait_within_cycles(at_home, before + 3)) << "not listed at its address within 3 cycles";
    if (c.real_first) start_mimic();
    before = reports.cycles_ended();
    ASSERT_TRUE(reports.wait_cycles(before + 4));
    const json::Value now = d.state()["devices"];
    EXPECT_TRUE(at_home(now));
    EXPECT_EQ(entry_at(now, "127.0.0.4", "real").has_value(), c.mimic_answers);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

// Listed PCs are probed every cycle: one that stops answering leaves after
// two failed probes in a row, one heard once and not again leaves once it
// has not been heard for the time allowed, and the page hears of it; one
// that keeps announcing and answering stays.
TEST(LanDiscovery, PcsThatStopAnsweringOrFallSilentLeaveTheList) {
  const std::uint16_t port = free_udp_port();
  lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
  o.forget_after = 2000ms;
  std::atomic<bool> stopped{false};
  o.prober = [&](const std::string&, std::uint16_t p) { return p != 2002 || !stopped; };
  Reports reports;
  o.cycle_ended = reports.cycle_callback();
  lan::Discovery d(o);
  d.set_enabled(true, "me", "This PC", reports.callback());
  Repeater steady("127.0.0.4", port, announce("steady", "Steady", 2000), 100ms);
  Repeater stopping("127.0.0.5", port, announce("stopping", "Stopping", 2002), 100ms);
  TestUdp once("127.0.0.6");
  auto lists_all = [](const json::Value& v) {
    return lists_id(v, "steady") && lists_id(v, "stopping") && lists_id(v, "once");
  };
  // Sent until it is heard (the loop may not be bound yet), then never again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < deadline) {
    once.send_to("127.0.0.2", port, announce("once", "Once", 2001));
    all = reports.wait_for(lists_all, 500ms).has_value();
  }
  ASSERT_TRUE(all);
  stopped = true;
  const std::size_t reported = reports.count();
  const std::uint64_t from = reports.cycles_ended();
  // Two failed probes take two cycles, 2 s unheard a few more here.
  const std::optional<json::Value> left = reports.wait_within_cycles(
      [](const json::Value& v) { return !lists_id(v, "stopping") && !lists_id(v, "once"); }, from + 12, reported);
  ASSERT_TRUE(left) << "still listed after 12 cycles";
  EXPECT_TRUE(lists_id((*left)["devices"], "steady"));
  EXPECT_EQ((*left)["devices"].size(), 1u);
}

// Closing the tab ends the probes under way at once (their deadline is a
// minute here), and so does destroying the discovery at quit.
TEST(LanDiscovery, SwitchingOffOrQuittingEndsProbesAtOnce) {
  const std::uint16_t port = free_udp_port();
  SilentHost silent;
  TestUdp fakes("127.0.0.4");
  Reports reports;
  {
    lan::Discovery d(hanging_probe_options(port));
    d.set_enabled(true, "me", "This PC", reports.callback());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (silent.accepted() == 0 && std::chrono::steady_clock::now() < deadline) {
      flood(fakes, port, "fake-", 300, silent.port());
      silent.wait_accepted(1, 700ms);
    }
    ASSERT_TRUE(silent.wait_accepted(1));
    d.set_enabled(false, {}, {}, {});
    EXPECT_TRUE(silent.all_closed_within(10000ms));
    // No announcer of that cycle is probed after it. A connection the kernel
    // completed before the switch may still come out of the backlog later on
    // a loaded machine, but its prober has closed it already; a probe begun
    // after the switch would hold its connection open for its minute.
    silent.wait_accepted(silent.accepted() + 1, 1500ms);
    EXPECT_TRUE(silent.all_closed_within(3000ms));
  }
  const std::size_t before = silent.accepted();

  auto d = std::make_unique<lan::Discovery>(hanging_probe_options(port));
  d->set_enabled(true, "me", "This PC", reports.callback());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (silent.accepted() == before && std::chrono::steady_clock::now() < deadline) {
    flood(fakes, port, "again-", 300, silent.port());
    silent.wait_accepted(before + 1, 700ms);
  }
  ASSERT_GT(silent.accepted(), before);
  std::promise<void> gone;
  std::thread quit([&] {
    d.reset();
    gone.set_value();
  });
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  quit.join();
  EXPECT_TRUE(silent.all_closed_within(1000ms));
  EXPECT_EQ(reports.count(), 0u);
}
