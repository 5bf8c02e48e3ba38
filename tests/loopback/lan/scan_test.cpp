/*
 * Probes real loopback addresses for listeners that answer the greeting with a hello. One test
 * drives the per-slice worker directly and the other scans a whole /24. A scan probes one port on
 * every address, so all listeners of a test must share a port. listen_on finds one by letting the
 * first listener pick any free port and binding the rest to it, starting over when a later address
 * already has it taken. Results come back as text, so their order is string order, not numeric
 * order.
 */
#include "core/lan/scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "tests/loopback/lan/listener.hpp"

namespace zelto::lan {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::Listener;
using Texts = std::vector<std::string>;

// The first limit is for the connect and the second for each read, as in the probe tests. The
// silent listener at .60 therefore costs about 300 ms of scan time.
const ProbeTimeouts SCAN_FAST{2000ms, 300ms};

struct Host {
  std::string ip;
  std::string reply;
};

// Listeners on several loopback addresses sharing one port, as a scan needs.
std::vector<std::unique_ptr<Listener>> listen_on(const std::vector<Host>& hosts) {
  // Each attempt starts from an empty vector, so listeners from a failed attempt are destroyed and
  // their ports freed before the next try.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<Listener>> out;
    try {
      for (const Host& h : hosts) {
        // Port 0 lets the first listener take any free port. Every later listener must bind
        // exactly that port, and throws if it cannot.
        const std::uint16_t port = out.empty() ? 0 : out.front()->port();
        out.push_back(std::make_unique<Listener>(h.ip, h.reply, false, port));
      }
      return out;
    } catch (const std::runtime_error&) {
      // That port is taken on a later address; try another.
    }
  }
  // After 20 failed attempts the helper gives up rather than return listeners on different ports.
  throw std::runtime_error("no common free port");
}

const std::string HELLO = frame(R"({"t":"hello","v":1})");

TEST(ScanLoopback, WorkerRecordsTheAddressesThatAnswer) {
  // .2 has no listener and .4 answers with a message whose t is not hello, so only .1 and .3 may
  // be recorded.
  auto peers = listen_on({{"127.77.2.1", HELLO}, {"127.77.2.3", HELLO}, {"127.77.2.4", frame(R"({"t":"nope"})")}});
  std::vector<Ipv4> slice;
  for (const char* t : {"127.77.2.1", "127.77.2.2", "127.77.2.3", "127.77.2.4"})
    slice.push_back(boost::asio::ip::make_address_v4(t));
  std::atomic<bool> stop{false};
  ScanResults results;
  // The worker runs on this thread over the four addresses. stop stays false, so every address in
  // the slice is probed.
  scan_worker(slice, stop, results, peers.front()->port(), SCAN_FAST);
  EXPECT_EQ(results.copy(), (Texts{"127.77.2.1", "127.77.2.3"}));
}

TEST(ScanLoopback, SubnetScanFindsListenersSortedAsText) {
  auto peers = listen_on({
      {"127.77.1.2", HELLO},
      {"127.77.1.10", HELLO},
      {"127.77.1.100", HELLO},
      {"127.77.1.254", HELLO},
      {"127.77.1.50", frame("not json")},
      {"127.77.1.60", ""},  // accepts and stays silent
  });
  std::atomic<bool> stop{false};
  const std::vector<LocalNet> networks = {{"lo", "127.77.1.9", "255.255.255.0", "127.77.1.255", 24}};
  auto hosts = scan_subnets(networks, peers.front()->port(), stop, SCAN_FAST);
  // Text order puts .10 and .100 before .2. The non-JSON and silent listeners are left out.
  EXPECT_EQ(hosts, (Texts{"127.77.1.10", "127.77.1.100", "127.77.1.2", "127.77.1.254"}));
  for (auto& p : peers) {
    p->join();
    // Every listener was reached, including the silent and non-hello ones, so the scan covered the
    // whole range and not just the answering hosts.
    EXPECT_TRUE(p->accepted()) << p->ip();
  }
}

}  // namespace
}  // namespace zelto::lan
