#pragma once
// What the discovery tests share: UDP sockets on loopback addresses, short
// cycles with the group off, the reports a loop made and the cycles it
// ended, and announcers that repeat themselves like a real PC.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan/discovery.hpp"
#include "core/util/error.hpp"
#include "tests/support/engine_harness.hpp"

namespace zelto::lan::testing {

using namespace std::chrono_literals;
using test::Millis;

// A UDP socket of the test on a loopback address.
class TestUdp {
 public:
  explicit TestUdp(const std::string& address, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = at(address, port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw Error("cannot bind a test socket on " + address);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TestUdp() { ::close(fd_); }
  std::uint16_t port() const {
    sockaddr_in sa{};
    socklen_t n = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &n);
    return ntohs(sa.sin_port);
  }
  void send_to(const std::string& address, std::uint16_t port, const std::string& data) const {
    sockaddr_in sa = at(address, port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram within `limit`, if any.
  std::optional<std::string> receive(Millis limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  static sockaddr_in at(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
  }
  int fd_ = -1;
};

inline std::uint16_t free_udp_port() { return TestUdp("127.0.0.1").port(); }

inline lan::LocalNet network_with_broadcast(const std::string& broadcast) {
  lan::LocalNet n;
  n.name = "lo-test";
  n.addr = "127.0.0.1";
  n.netmask = "255.0.0.0";
  n.broadcast = broadcast;
  n.prefix = 8;
  return n;
}

// Short cycles; the group off; receiving on `receive`, sending from 127.0.0.1
// to the "broadcast" address `target`.
inline lan::DiscoveryOptions test_options(std::uint16_t port, const std::string& receive, const std::string& target) {
  lan::DiscoveryOptions o;
  o.port = port;
  o.group = std::nullopt;
  o.receive_address = receive;
  o.send_address = "127.0.0.1";
  o.networks = [target] { return std::vector<lan::LocalNet>{network_with_broadcast(target)}; };
  o.pass_waits[0] = 0ms;
  o.pass_waits[1] = 10ms;
  o.pass_waits[2] = 20ms;
  o.listen = 600ms;
  o.receive_timeout = 50ms;
  o.no_socket_pause = 100ms;
  return o;
}

// The "lan" payloads a loop reported, and the cycles it ended.
struct Reports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<json::Value> got;
  std::uint64_t cycles = 0;

  lan::Discovery::Report callback() {
    return [this](json::Value v) {
      std::lock_guard lock(m);
      got.push_back(std::move(v));
      cv.notify_all();
    };
  }
  std::function<void()> cycle_callback() {
    return [this] {
      std::lock_guard lock(m);
      ++cycles;
      cv.notify_all();
    };
  }
  std::uint64_t cycles_ended() {
    std::lock_guard lock(m);
    return cycles;
  }
  // Waits until `n` cycles have ended in all.
  bool wait_cycles(std::uint64_t n, Millis limit = 30000ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return cycles >= n; });
  }
  // Waits for a report whose devices satisfy `match`; returns it.
  std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& match, Millis limit = 15000ms) {
    return wait_until(match, [] { return false; }, limit);
  }
  // The same, given up once `cycles_limit` cycles have ended in all; only
  // the reports from the `from`th on count.
  std::optional<json::Value> wait_within_cycles(const std::function<bool(const json::Value&)>& match,
                                                std::uint64_t cycles_limit, std::size_t from = 0,
                                                Millis limit = 120000ms) {
    return wait_until(match, [&] { return cycles >= cycles_limit; }, limit, from);
  }
  std::optional<json::Value> wait_until(const std::function<bool(const json::Value&)>& match,
                                        const std::function<bool()>& give_up, Millis limit, std::size_t from = 0) {
    std::unique_lock lock(m);
    std::optional<json::Value> found;
    cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < got.size(); ++i)
        if (const json::Value& v = got[i]; match(v["devices"])) {
          found = v;
          return true;
        }
      return give_up();
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
};

inline bool lists_id(const json::Value& devices, const std::string& id) {
  for (const json::Value& d : devices)
    if (d["id"] == id) return true;
  return false;
}

inline std::string announce(const std::string& id, const std::string& name, std::uint16_t port) {
  lan::Announce a;
  a.id = id;
  a.name = name;
  a.port = port;
  return lan::encode_announce(a);
}

inline std::vector<std::string> loopback_addresses(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// One announcer that repeats its datagram from its own address every
// `period` until it goes: a real PC (every second), or a host that mimics one.
class Repeater {
 public:
  Repeater(const std::string& from, std::uint16_t discovery_port, std::string datagram, Millis period = 1000ms)
      : socket_(from), thread_([this, discovery_port, datagram = std::move(datagram), period] {
          std::unique_lock lock(m_);
          do socket_.send_to("127.0.0.2", discovery_port, datagram);
          while (!cv_.wait_for(lock, period, [&] { return stopped_; }));
        }) {}
  ~Repeater() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  TestUdp socket_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// The entry of `id` listed from `addr`, if any.
inline std::optional<json::Value> entry_at(const json::Value& devices, const std::string& addr, const std::string& id) {
  for (const json::Value& d : devices)
    if (d["addr"] == addr && d["id"] == id) return d;
  return std::nullopt;
}


}  // namespace zelto::lan::testing
