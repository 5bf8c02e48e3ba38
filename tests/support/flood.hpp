#pragma once
// Connections that never authenticate, in every shape anyone on the LAN can
// send without a secret: from many source addresses of this host, each
// reopened as soon as the engine closes it, by several sender threads as fast
// as the machine allows (non-blocking connects, nothing waited for).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.hpp"

namespace zelto::test {

enum class Shape {
  silent,          // connects and sends nothing
  partial,         // a frame announcing 64 KiB, one byte at a time
  paired_hello,    // a hello naming the paired device, then nothing
  dripping_hello,  // the same, then a frame that never completes
  unknown_hello,   // a hello naming an id nobody paired
  qr_pairing,      // a QR pairing request that never sends its proof
  code_pairing,    // a code pairing request
  probe,           // the LAN probe's hello
  wake,            // an adb_wake naming the paired device, with a made-up MAC
  junk_auth,       // the paired device's hello, then a sealed frame that does not open
  bad_frame,       // a frame that is not JSON
  mix,             // each connection one of the above, drawn at random
};

const char* shape_name(Shape s);

// Every shape but mix.
const std::vector<Shape>& every_shape();

struct FloodPlan {
  std::uint16_t port = 0;
  std::vector<std::string> sources;
  int per_source = 1;
  Shape shape = Shape::silent;
  std::string paired_id;  // what hellos, wakes and junk auths name
  int threads = 4;
  std::chrono::milliseconds drip_every{50};
  // Non-zero: each connection is closed by the sender this long after it
  // connected, and opened again (so a claim it makes is always young).
  std::chrono::milliseconds renew_after{0};
  // Non-zero: this many connections in all, each opened from the next of
  // `sources` in turn, so that an address comes back only once all the others
  // were used (per_source is not used).
  int rotating = 0;
  // Non-zero, with rotating: connections are opened at this rate in all (each
  // from the next of `sources`, held until the engine closes it), not as fast
  // as the machine allows; `rotating` bounds how many are open at once.
  double per_second = 0;
};

// `n` source addresses of this host outside 127.0.0.0/24 and 127.0.1.0/24
// (which tests keep for real peers): 127.0.4.1, 127.0.4.2, ...
std::vector<std::string> flood_sources(int n);

class Flood {
 public:
  explicit Flood(FloodPlan plan);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections opened (connected and sent their opening) and closed by the
  // engine so far; those the sender renews count as opened only.
  std::uint64_t opened() const { return opened_.load(); }
  std::uint64_t closed() const { return closed_.load(); }

 private:
  struct Conn {
    std::string source;
    int fd = -1;
    bool connected = false;
    std::chrono::steady_clock::time_point connected_at{};
    Shape shape = Shape::silent;
    std::size_t dripped = 0;
    std::chrono::steady_clock::time_point next_drip{};
  };
  void run(std::size_t first, std::size_t end, std::uint64_t seed);
  // With per_second: takes the next opening when it is due.
  bool opening_due(std::chrono::steady_clock::time_point now);
  crypto::Bytes opening(Shape shape, std::uint64_t& state) const;

  const FloodPlan plan_;
  std::vector<crypto::Bytes> pubs_;  // requesters' public keys, drawn in turn
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::size_t> next_source_{0};
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> paced_{0};  // openings taken so far (per_second)
  std::vector<std::thread> threads_;
};

}  // namespace zelto::test
