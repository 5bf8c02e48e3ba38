/*
 * Checks the LAN sweep. scan_addresses turns each local network into hosts 1 to 254 of its first
 * three octets, and scan_slices cuts that list into consecutive runs of 64. scan_worker probes one
 * run and appends answering hosts to a shared ScanResults until a stop flag rises. scan_subnets
 * ties these together on parallel threads and returns the answering hosts sorted as text. Probers
 * are injected callables, so these tests send no traffic, and FakeProber records calls under a
 * mutex because several workers may call it at once.
 */
#include "core/lan/scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace zelto::lan {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Parses dotted text into an Ipv4; make_address_v4 throws on bad text, so only well-formed
// literals are passed here.
Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

LocalNet net(std::string addr, std::uint8_t prefix = 24) {
  return LocalNet{"Ethernet", std::move(addr), "255.255.255.0", "", prefix};
}

std::vector<Ipv4> ips(std::initializer_list<const char*> texts) {
  std::vector<Ipv4> out;
  for (const char* t : texts) out.push_back(ip(t));
  return out;
}

Texts texts_of(std::span<const Ipv4> addresses) {
  Texts out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// ---- expansion and slicing ----

TEST(ScanAddresses, OneNetworkGivesHostsOneTo254) {
  auto got = scan_addresses({net("192.168.1.37")});
  ASSERT_EQ(got.size(), 254u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].to_string(), "192.168.1." + std::to_string(i + 1));
}

TEST(ScanAddresses, OnlyTheFirstThreeOctetsCount) {
  // A /16 prefix still yields only the 254 hosts of 10.0.5.x, so a wide network is not swept in
  // full.
  auto got = scan_addresses({net("10.0.5.7", 16)});
  ASSERT_EQ(got.size(), 254u);
  EXPECT_EQ(got.front().to_string(), "10.0.5.1");
  EXPECT_EQ(got.back().to_string(), "10.0.5.254");
}

TEST(ScanAddresses, RepeatedNetworksOnceInFirstOrderAndBadTextsSkipped) {
  auto got = scan_addresses({net("192.168.7.9"), net("not an address"), net("10.1.2.3"), net("192.168.7.200"),
                             net("10.1.2.3", 8)});
  ASSERT_EQ(got.size(), 508u);
  EXPECT_EQ(got[0].to_string(), "192.168.7.1");
  EXPECT_EQ(got[253].to_string(), "192.168.7.254");
  EXPECT_EQ(got[254].to_string(), "10.1.2.1");
  EXPECT_EQ(got[507].to_string(), "10.1.2.254");
  // The set is as large as the list, so no address appears twice.
  EXPECT_EQ(std::set<Ipv4>(got.begin(), got.end()).size(), got.size());
}

TEST(ScanAddresses, NoNetworksNoAddresses) { EXPECT_TRUE(scan_addresses({}).empty()); }

TEST(ScanSlices, ConsecutiveSlicesOf64) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> sizes;
  };
  // 254 = 3×64 + 62 and 508 = 7×64 + 60: only the last slice is short, and an empty list gives no
  // slice at all.
  const Case cases[] = {
      {254, {64, 64, 64, 62}}, {508, {64, 64, 64, 64, 64, 64, 64, 60}}, {64, {64}}, {65, {64, 1}}, {1, {1}}, {0, {}},
  };
  for (const auto& c : cases) {
    std::vector<Ipv4> all;
    // Consecutive addresses built from a counter, so that any reordering across slices shows up in
    // the joined list.
    for (std::size_t i = 0; i < c.total; ++i) all.emplace_back(static_cast<std::uint32_t>(0x0A000000u + i));
    auto slices = scan_slices(all);
    std::vector<std::size_t> sizes;
    std::vector<Ipv4> joined;
    // Joining the slices must give back the input exactly, so slices neither overlap, skip nor
    // reorder addresses.
    for (auto s : slices) {
      sizes.push_back(s.size());
      joined.insert(joined.end(), s.begin(), s.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.total;
    EXPECT_EQ(joined, all) << c.total;
  }
}

// ---- scan_worker ----

// A prober that answers for chosen addresses and records every call.
struct FakeProber {
  // Answers are matched on dotted text, so answer_for must use the same form that to_string
  // produces.
  explicit FakeProber(std::set<std::string> answer_for = {}) : answering(std::move(answer_for)) {}

  std::set<std::string> answering;
  // Guards probed, since scan_subnets calls the same prober from several threads at once.
  std::mutex mutex;
  Texts probed;

  // The returned callable captures this, so the FakeProber must outlive every scan that uses it.
  Prober fn() {
    return [this](const Ipv4& a) {
      std::lock_guard lock(mutex);
      probed.push_back(a.to_string());
      return answering.count(a.to_string()) > 0;
    };
  }
};

TEST(ScanWorker, ProbesInOrderAndRecordsAnswers) {
  FakeProber fake({"10.0.0.2", "10.0.0.4"});
  std::atomic<bool> stop{false};
  ScanResults results;
  auto slice = ips({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  // Every address is probed in slice order, and answers are recorded in the order they were
  // probed.
  scan_worker(slice, stop, results, fake.fn());
  EXPECT_EQ(fake.probed, texts_of(slice));
  EXPECT_EQ(results.copy(), (Texts{"10.0.0.2", "10.0.0.4"}));
}

TEST(ScanWorker, StopFlagEndsTheWorkerBeforeTheNextProbeAndKeepsResults) {
  std::atomic<bool> stop{false};
  ScanResults results;
  results.set({"earlier"});
  int calls = 0;
  // The third probe raises the flag while it runs; its own answer still counts.
  Prober probe = [&](const Ipv4&) {
    if (++calls == 3) stop = true;
    return calls != 2;
  };
  auto slice = ips({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  scan_worker(slice, stop, results, probe);
  // Call 3 raised the flag, so probes 4 and 5 never run; the answers from calls 1 and 3 are
  // appended after the earlier entry, so the worker adds to results instead of replacing them.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(results.copy(), (Texts{"earlier", "10.0.0.1", "10.0.0.3"}));
}

TEST(ScanWorker, RaisedFlagMeansNoProbeAtAll) {
  FakeProber fake({"10.0.0.1"});
  std::atomic<bool> stop{true};
  ScanResults results;
  // The flag is read before the first probe, so an already raised flag means no probe at all.
  scan_worker(ips({"10.0.0.1", "10.0.0.2"}), stop, results, fake.fn());
  EXPECT_TRUE(fake.probed.empty());
  EXPECT_TRUE(results.copy().empty());
}

TEST(ScanWorker, ThrowingProberCountsAsSilent) {
  std::atomic<bool> stop{false};
  ScanResults results;
  Prober probe = [](const Ipv4& a) {
    if (a.to_string() == "10.0.0.1") throw std::runtime_error("boom");
    return true;
  };
  // The exception on the first address is absorbed as no answer, and the worker goes on to the
  // second.
  scan_worker(ips({"10.0.0.1", "10.0.0.2"}), stop, results, probe);
  EXPECT_EQ(results.copy(), (Texts{"10.0.0.2"}));
}

// ---- scan_subnets ----

TEST(ScanSubnets, OneNetworkRunsFourWorkersAtOnceOn64_64_64_62) {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::thread::id, Texts> by_thread;
  bool all_started = false;
  // Every worker's first probe waits until four workers have begun, so slices
  // run one after another would never get past it.
  Prober probe = [&](const Ipv4& a) {
    std::unique_lock lock(mutex);
    auto& mine = by_thread[std::this_thread::get_id()];
    mine.push_back(a.to_string());
    // Only a thread's first probe waits, and the fourth thread to arrive wakes the rest. The 10 s
    // bound keeps a one-at-a-time scan from hanging; the test then fails on all_started instead.
    if (mine.size() == 1) {
      if (by_thread.size() == 4) {
        all_started = true;
        cv.notify_all();
      }
      cv.wait_for(lock, 10s, [&] { return all_started; });
    }
    const std::string t = a.to_string();
    // The answers fall in slices one, one, two and four, so results must be gathered from several
    // workers.
    return t == "192.168.1.2" || t == "192.168.1.10" || t == "192.168.1.100" || t == "192.168.1.254";
  };
  std::atomic<bool> stop{false};
  // Both entries share 192.168.1.x, so only one block of 254 hosts is scanned.
  auto hosts = scan_subnets({net("192.168.1.37"), net("192.168.1.99")}, stop, probe);

  EXPECT_TRUE(all_started);
  EXPECT_EQ(hosts, (Texts{"192.168.1.10", "192.168.1.100", "192.168.1.2", "192.168.1.254"}));
  ASSERT_EQ(by_thread.size(), 4u);
  std::vector<Texts> slices;
  for (auto& [id, probed] : by_thread) slices.push_back(probed);
  // A map keyed by thread id has no useful order; sorting by each slice's first address restores
  // slice order.
  std::sort(slices.begin(), slices.end(),
            [](const Texts& a, const Texts& b) { return ip(a[0].c_str()) < ip(b[0].c_str()); });
  const auto all = scan_addresses({net("192.168.1.37")});
  std::size_t at = 0;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(slices[i].size(), i < 3 ? 64u : 62u);
    // Each thread probed exactly one contiguous run of the full address list, in order.
    EXPECT_EQ(slices[i], texts_of(std::span(all).subspan(at, slices[i].size())));
    at += slices[i].size();
  }
}

TEST(ScanSubnets, NoUsableNetworkProbesNothing) {
  FakeProber fake;
  std::atomic<bool> stop{false};
  EXPECT_TRUE(scan_subnets({}, stop, fake.fn()).empty());
  // An unparsable address leaves no address to scan, just as an empty list does, so no probe runs.
  EXPECT_TRUE(scan_subnets({net("bogus")}, stop, fake.fn()).empty());
  EXPECT_TRUE(fake.probed.empty());
}

TEST(ScanSubnets, RaisedFlagStopsEveryWorker) {
  FakeProber fake({"10.9.9.9"});
  std::atomic<bool> stop{true};
  // With the flag already raised, every worker returns before its first probe, even for the host
  // that would answer.
  EXPECT_TRUE(scan_subnets({net("10.9.9.1")}, stop, fake.fn()).empty());
  EXPECT_TRUE(fake.probed.empty());
}

}  // namespace
}  // namespace zelto::lan
