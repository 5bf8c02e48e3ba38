#pragma once
// Floods of announcements for the discovery tests: from any number of
// loopback source addresses, the same ones every cycle or fresh ones each
// cycle, whose engines stall on the probe or answer it (as fakes of the real
// PC's id and name, or as PCs of their own), one id each or many; and a loop
// under such a flood, with a real PC that announces like a real one.
//
// The cycle is shortened to about a quarter of the real one (listening,
// probe deadline and probe phase), and the real PC announces every quarter
// second to match; bounds are in cycles, as the rule states them.
//
// A flood that answers probes is paced by what the loop has read: sent in
// bursts of a thousand, it would overflow the receive buffer, and the kernel
// would drop some of its announcements. An address whose announcements were
// all dropped until the real PC started is, to the loop, one that started
// with it, and shares its cycle's turns and standing (the limit the rule
// states); the bound holds for a flood the loop has heard all of, which the
// test waits for before the real PC starts. A stalling flood costs one
// unanswered probe an address whenever it is heard, so it is left unpaced and
// overflows the buffer as a flood may.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lan/discovery.hpp"
#include "core/lan/discovery_rule.hpp"
#include "tests/loopback/lan/discovery_support.hpp"

namespace zelto::lan::testing {

// The engine ports announced: the real PC's, and the fakes' by what their
// engines do with a probe.
inline constexpr std::uint16_t REAL_PORT = 2000, STALLING_PORT = 3000, ANSWERING_PORT = 3001;
inline constexpr Millis QUARTER_SECOND = 250ms;

enum class Fakes { stall, answer_as_real, answer_as_themselves };

struct FloodShape {
  int addresses;
  int ids;  // per address
  bool fresh_each_cycle;
  Fakes fakes;
};

inline std::string describe(const FloodShape& s) {
  std::string out = std::to_string(s.addresses) + (s.fresh_each_cycle ? " fresh addresses each cycle" : " addresses");
  if (s.ids > 1) out += ", " + std::to_string(s.ids) + " ids each";
  out += s.fakes == Fakes::stall             ? ", stalling"
         : s.fakes == Fakes::answer_as_real ? ", answering as the real PC"
                                            : ", answering as PCs of their own";
  return out;
}

// Announcements from any number of loopback source addresses through one
// socket: IP_PKTINFO gives each datagram its source.
class AnySource {
 public:
  AnySource() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw Error("cannot bind");
  }
  ~AnySource() { ::close(fd_); }
  AnySource(const AnySource&) = delete;
  AnySource& operator=(const AnySource&) = delete;

  void send(const std::string& from, std::uint16_t port, const std::string& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    iovec iov{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    ::inet_pton(AF_INET, from.c_str(), &info.ipi_spec_dst);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(fd_, &msg, 0);
  }

 private:
  int fd_;
};

// The flood: every quarter second each of its addresses announces its ids.
// Fresh each cycle, it moves to new addresses the moment a cycle ends.
class AddressFlood {
 public:
  // Paced, it keeps fewer than WINDOW of its datagrams unread (`read`: how
  // many of them the loop has read), well within a receive buffer.
  static constexpr std::uint64_t WINDOW = 32;
  AddressFlood(std::uint16_t discovery_port, FloodShape shape, std::function<std::uint64_t()> read = {})
      : port_(discovery_port), shape_(shape), read_(std::move(read)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AddressFlood() {
    halt_ = true;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Fresh each cycle, the flood stops as a cycle ends (nothing of it is on
  // its way when this returns) and goes on from new addresses once the next
  // has begun: each batch announces within one cycle, none across two.
  void cycle_ended() {
    if (!shape_.fresh_each_cycle) return;
    std::unique_lock lock(m_);
    paused_ = true;
    moved_ = ++generation_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || sending_ == generation_; });
  }
  void cycle_began() {
    if (!shape_.fresh_each_cycle) return;
    {
      std::lock_guard lock(m_);
      paused_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::string address(std::uint64_t generation, int i) const {
    return "127." + std::to_string(20 + generation % 200) + "." + std::to_string(i / 250) + "." +
           std::to_string(1 + i % 250);
  }
  std::string datagram(const std::string& addr, int k) const {
    switch (shape_.fakes) {
      case Fakes::stall:
        return announce("fake-" + addr + "-" + std::to_string(k), "Fake", STALLING_PORT);
      case Fakes::answer_as_real:
        return announce("real", "Real PC", ANSWERING_PORT);
      case Fakes::answer_as_themselves:
        break;
    }
    return announce("fake-" + addr + "-" + std::to_string(k), "Fake " + addr + "-" + std::to_string(k),
                    ANSWERING_PORT);
  }
  void run() {
    std::unique_lock lock(m_);
    while (!stopped_) {
      const std::uint64_t generation = sending_ = generation_;
      cv_.notify_all();
      // Paused until the next cycle begins, unless that one ended already
      // (a cycle cut short): then it moves on again at once.
      cv_.wait(lock, [&] { return stopped_ || !paused_ || generation_ != generation; });
      if (stopped_ || generation_ != generation) continue;
      lock.unlock();
      for (int i = 0; i < shape_.addresses; ++i) {
        // A cycle that ends stops the flood at once, mid-round too.
        if (moved_.load() != generation) break;
        const std::string addr = address(generation, i);
        for (int k = 0; k < shape_.ids; ++k) {
          if (read_) pace(generation);
          source_.send(addr, port_, datagram(addr, k));
          ++sent_;
        }
      }
      lock.lock();
      cv_.wait_for(lock, QUARTER_SECOND, [&] { return stopped_ || generation_ != generation; });
    }
  }

  // Waits until fewer than WINDOW datagrams are unread. Should one be lost
  // after all, what is unread is counted afresh after a short wait, so the
  // flood never stops for good.
  void pace(std::uint64_t generation) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (sent_ >= read_() + WINDOW) {
      if (moved_.load() != generation || halt_) return;
      if (std::chrono::steady_clock::now() >= until) {
        sent_ = read_();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const std::uint16_t port_;
  const FloodShape shape_;
  const std::function<std::uint64_t()> read_;
  std::uint64_t sent_ = 0;  // the flood thread's
  std::atomic<bool> halt_{false};
  AnySource source_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::uint64_t generation_ = 0, sending_ = 0;
  bool paused_ = false;
  std::atomic<std::uint64_t> moved_{0};  // generation_, read between datagrams
  std::thread thread_;
};

// Engines that take a probe and never answer: each probe costs its whole
// deadline, unless the test is over.
class Stall {
 public:
  ~Stall() { release(); }
  void wait(Millis limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// One loop under a flood, with short cycles.
class FloodedLoop {
 public:
  explicit FloodedLoop(FloodShape shape) : port(free_udp_port()), shape_(shape) {
    lan::DiscoveryOptions o = test_options(port, "127.0.0.2", "127.0.0.9");
    o.probe_deadline = QUARTER_SECOND;
    o.probe_phase = 3 * QUARTER_SECOND;
    o.prober = [this, deadline = o.probe_deadline](const std::string&, std::uint16_t p) {
      if (p == REAL_PORT) {
        std::lock_guard lock(probes_m_);
        real_probes_ += " " + std::to_string(reports.cycles_ended() + 1);
      }
      if (p == REAL_PORT || p == ANSWERING_PORT) return true;
      stall.wait(deadline);
      return false;
    };
    o.read = [this](const std::string& addr, std::uint64_t cycle) {
      std::lock_guard lock(probes_m_);
      if (addr == "127.0.0.1") {
        if (real_heard_.empty() || real_heard_.back() != cycle) real_heard_.push_back(cycle);
        return;
      }
      ++flood_read_;
      flood_heard_.insert(addr);
      flood_history_.heard(addr, cycle);  // runs as the loop keeps them
    };
    o.cycle_began = [this] {
      if (AddressFlood* f = flood_.load()) f->cycle_began();
    };
    o.cycle_ended = [this, tick = reports.cycle_callback()] {
      if (AddressFlood* f = flood_.load()) f->cycle_ended();
      tick();
    };
    discovery = std::make_unique<lan::Discovery>(o);
    discovery->set_enabled(true, "me", "This PC", reports.callback());
  }
  ~FloodedLoop() {
    stall.release();
    discovery.reset();  // the loop's thread ends here, before the flood goes
  }
  void start_flood() {
    std::function<std::uint64_t()> read;
    if (shape_.fakes != Fakes::stall) read = [this] { return flood_read_.load(); };
    owned_flood_ = std::make_unique<AddressFlood>(port, shape_, std::move(read));
    flood_ = owned_flood_.get();
  }
  // Waits until the loop has read an announcement from every address of a
  // flood that keeps its addresses.
  bool wait_flood_heard(Millis limit = 60000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(probes_m_);
        if (flood_heard_.size() >= static_cast<std::size_t>(shape_.addresses)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The real PC starts announcing at the start of a cycle; the cycles ended
  // by then.
  std::uint64_t start_real_pc() {
    const std::uint64_t ended = reports.cycles_ended();
    EXPECT_TRUE(reports.wait_cycles(ended + 1));
    const std::uint64_t before = reports.cycles_ended();
    real_.emplace("127.0.0.1", port, announce("real", "Real PC", REAL_PORT), QUARTER_SECOND);
    return before;
  }
  // Its announcements are lost from now on (a full receive buffer, a lossy
  // network); its engine still answers the probe.
  void silence_real_pc() { real_.reset(); }

  // The cycles in which the real PC was probed, those its announcements
  // were read in, and how many flood addresses the loop heard in two cycles
  // of a run begun in the PC's first cycle or later (lost for two cycles,
  // or first heard then): those share its standing or stand above it,
  // which the rule does not promise against.
  std::string real_probes() {
    std::lock_guard lock(probes_m_);
    std::string heard;
    for (std::uint64_t c : real_heard_) heard += " " + std::to_string(c);
    std::size_t late_runs = 0;
    if (!real_heard_.empty()) {
      for (const std::string& addr : flood_heard_) {
        const lan::AnnouncerHistory::Address a = flood_history_.address(addr);
        late_runs += a.run_first >= real_heard_.front() && a.run_last > a.run_first;
      }
    }
    return (real_probes_.empty() ? " none" : real_probes_) + "; heard in cycles" + (heard.empty() ? " none" : heard) +
           "; flood addresses returning in a run begun then or later: " + std::to_string(late_runs);
  }

  const std::uint16_t port;
  Stall stall;
  Reports reports;

 private:
  std::mutex probes_m_;
  std::string real_probes_;
  std::vector<std::uint64_t> real_heard_;
  std::unordered_set<std::string> flood_heard_;
  lan::AnnouncerHistory flood_history_;
  std::atomic<std::uint64_t> flood_read_{0};
  const FloodShape shape_;
  std::unique_ptr<AddressFlood> owned_flood_;
  std::atomic<AddressFlood*> flood_{nullptr};
  std::optional<Repeater> real_;

 public:
  std::unique_ptr<lan::Discovery> discovery;
};

inline bool real_at_home(const json::Value& devices) {
  const std::optional<json::Value> e = entry_at(devices, "127.0.0.1", "real");
  return e && (*e)["port"] == REAL_PORT && (*e)["name"] == "Real PC";
}

// What the list holds however the flood goes: its limits.
inline void expect_within_limits(const json::Value& devices) {
  EXPECT_LE(devices.size(), 64u);
  std::size_t with_real_id = 0, with_real_name = 0;
  std::set<std::pair<std::string, std::string>> entries;
  for (const json::Value& d : devices) {
    with_real_id += d["id"] == "real";
    with_real_name += d["name"] == "Real PC";
    entries.insert({d["addr"].get<std::string>(), d["id"].get<std::string>()});
  }
  EXPECT_LE(with_real_id, 4u);
  EXPECT_LE(with_real_name, 4u);
  EXPECT_EQ(entries.size(), devices.size()) << "an address and id listed twice";
}

// The flood runs for two cycles before the real PC starts, so every address
// of it began announcing first (or, fresh each cycle, never announces in
// two). The real PC is heard in the cycle under way, probed in the next one
// and listed when that one ends; begun after the flood, it stands above it
// and keeps its place. Failures are reported, and the caller's next case
// runs (ASSERT returns from here only).
inline void expect_listed_within_the_bound(const FloodShape& shape) {
  FloodedLoop loop(shape);
  loop.start_flood();
  if (shape.fakes != Fakes::stall && !shape.fresh_each_cycle) {
    ASSERT_TRUE(loop.wait_flood_heard()) << "the loop never read every address of the flood";
  }
  ASSERT_TRUE(loop.reports.wait_cycles(loop.reports.cycles_ended() + 2));
  const std::size_t reported = loop.reports.count();
  const std::uint64_t before = loop.start_real_pc();
  const std::optional<json::Value> listed = loop.reports.wait_within_cycles(real_at_home, before + 2, reported);
  ASSERT_TRUE(listed) << "not listed by the end of the cycle after the one it started in (cycle " << before + 1
                      << "); probed in cycles " << loop.real_probes();
  expect_within_limits((*listed)["devices"]);
  // Begun after the flood, it stands above it: it keeps its place.
  const std::size_t from = loop.reports.count();
  ASSERT_TRUE(loop.reports.wait_cycles(loop.reports.cycles_ended() + 2));
  std::lock_guard lock(loop.reports.m);
  EXPECT_GT(loop.reports.got.size(), from);
  for (std::size_t i = from; i < loop.reports.got.size(); ++i)
    EXPECT_TRUE(real_at_home(loop.reports.got[i]["devices"])) << "left the list in report " << i;
}

// A listed PC whose announcements are lost for several cycles, while its
// engine answers every probe, keeps its place among answering addresses
// that announce all along: a probe it answered tells as much as an
// announcement heard.
inline void expect_kept_while_unheard(const FloodShape& shape) {
  FloodedLoop loop(shape);
  loop.start_flood();
  if (!shape.fresh_each_cycle) {
    ASSERT_TRUE(loop.wait_flood_heard()) << "the loop never read every address of the flood";
  }
  ASSERT_TRUE(loop.reports.wait_cycles(loop.reports.cycles_ended() + 2));
  const std::size_t reported = loop.reports.count();
  const std::uint64_t before = loop.start_real_pc();
  ASSERT_TRUE(loop.reports.wait_within_cycles(real_at_home, before + 2, reported))
      << "not listed; probed in cycles " << loop.real_probes();
  loop.silence_real_pc();
  const std::size_t from = loop.reports.count();
  ASSERT_TRUE(loop.reports.wait_cycles(loop.reports.cycles_ended() + 5));
  std::lock_guard lock(loop.reports.m);
  EXPECT_GT(loop.reports.got.size(), from);
  for (std::size_t i = from; i < loop.reports.got.size(); ++i)
    EXPECT_TRUE(real_at_home(loop.reports.got[i]["devices"])) << "left the list in report " << i;
}

}  // namespace zelto::lan::testing
