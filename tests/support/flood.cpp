/*
 * Opens many loopback connections at the engine's port, each beginning with a chosen shape of
 * traffic, to load its handling of unauthenticated connections. The constructor makes 16 public
 * keys for pairing requests and lays out connection slots: per_source for each source, or
 * plan.rotating slots reused across the sources. It splits the slots into contiguous ranges, one
 * per thread. Each run() loop opens empty slots, paced when per_second is set, and polls every 5
 * ms. It sends the opening once a connect completes, discards replies, drips bytes for dripping
 * shapes and closes on end, error or renewal. The destructor sets stop_, joins the threads and
 * closes the remaining sockets.
 */
#include "tests/support/flood.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/protocol/frame.hpp"

namespace zelto::test {

namespace {

using FloodClock = std::chrono::steady_clock;

// A small fast generator: the senders draw a shape, a nonce or junk per
// connection, and must not be slowed by the system's random source.
std::uint64_t next_draw(std::uint64_t& state) {
  // Each call advances the state, so one seed always gives the same stream; each thread has its
  // own state.
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

crypto::Bytes drawn_bytes(std::uint64_t& state, std::size_t n) {
  crypto::Bytes out(n);
  // For n = 10, the first draw fills bytes 0–7 and only the first 2 bytes of the second draw are
  // used.
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = next_draw(state);
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

std::string drawn_id(std::uint64_t& state) {
  // Ids have at most nine decimal digits, so two connections can rarely draw the same one.
  return "flood-" + std::to_string(next_draw(state) % 1000000000);
}

void append(crypto::Bytes& out, const crypto::Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A frame's first bytes that promise the largest plain frame.
std::uint8_t endless_frame_byte(std::size_t i) {
  static const std::uint8_t length[4] = {0x00, 0x01, 0x00, 0x00};
  // After the four length bytes comes a '{' and then spaces for every later index, so the promised
  // frame never completes.
  return i < 4 ? length[i] : std::uint8_t(i == 4 ? '{' : ' ');
}

int open_nonblocking(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Many connections from few addresses: their closes must not use up the
  // local ports (TIME_WAIT), so each ends with a reset.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // EINPROGRESS is the normal answer of a nonblocking connect; poll later reports when it
  // finishes.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::silent: return "Silent";
    case Shape::partial: return "Partial";
    case Shape::paired_hello: return "PairedHello";
    case Shape::dripping_hello: return "DrippingHello";
    case Shape::unknown_hello: return "UnknownHello";
    case Shape::qr_pairing: return "QrPairing";
    case Shape::code_pairing: return "CodePairing";
    case Shape::probe: return "Probe";
    case Shape::wake: return "Wake";
    case Shape::junk_auth: return "JunkAuth";
    case Shape::bad_frame: return "BadFrame";
    case Shape::mix: return "Mix";
  }
  return "?";
}

// Mix is left out, so a mixed connection always draws a concrete shape.
const std::vector<Shape>& every_shape() {
  static const std::vector<Shape> shapes = {Shape::silent,       Shape::partial,    Shape::paired_hello,
                                            Shape::dripping_hello, Shape::unknown_hello, Shape::qr_pairing,
                                            Shape::code_pairing, Shape::probe,      Shape::wake,
                                            Shape::junk_auth,    Shape::bad_frame};
  return shapes;
}

std::vector<std::string> flood_sources(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0." + std::to_string(4 + i / 250) + "." + std::to_string(1 + i % 250));
  return out;
}

Flood::Flood(FloodPlan plan) : plan_(std::move(plan)), start_(FloodClock::now()) {
  // Pairing shapes pick one of these per connection, which keeps key generation off the sending
  // path.
  for (int i = 0; i < 16; ++i) {
    const crypto::P256KeyPair keys = crypto::p256_keypair();
    pubs_.emplace_back(keys.public_key.begin(), keys.public_key.end());
  }
  if (plan_.rotating > 0)
    conns_.resize(static_cast<std::size_t>(plan_.rotating));
  else
    for (const std::string& source : plan_.sources)
      for (int i = 0; i < plan_.per_source; ++i) conns_.push_back(Conn{source});
  // At least one thread and no more than there are slots. For example, 10 slots on 3 threads give
  // ranges [0,3), [3,6) and [6,10).
  const std::size_t threads =
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(plan_.threads), conns_.size()));
  // Seeding from the clock makes each flood draw differently; each thread's seed is offset by its
  // index.
  const std::uint64_t seed = static_cast<std::uint64_t>(FloodClock::now().time_since_epoch().count());
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t first = conns_.size() * t / threads;
    const std::size_t end = conns_.size() * (t + 1) / threads;
    threads_.emplace_back([this, first, end, seed, t] { run(first, end, seed + t * 7919); });
  }
}

Flood::~Flood() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  for (Conn& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
}

crypto::Bytes Flood::opening(Shape shape, std::uint64_t& state) const {
  auto nonce = [&] { return crypto::base64_encode(drawn_bytes(state, 32)); };
  auto frame = [](const json::Value& v) { return proto::encode_plain_frame(v); };
  auto pairing = [&](const char* mode) {
    const crypto::Bytes& pub = pubs_[next_draw(state) % pubs_.size()];
    return frame(json::Value{{"id", drawn_id(state)},
                             {"mode", mode},
                             {"name", "Flood"},
                             {"nonce", nonce()},
                             {"platform", "android"},
                             {"pub", crypto::base64_encode(pub)},
                             {"t", "pair"},
                             {"v", 1}});
  };
  switch (shape) {
    case Shape::silent:
    case Shape::partial:
    case Shape::mix:
      // Silent and partial send nothing at connect, and partial drips later; run() replaces mix
      // before it gets here.
      return {};
    case Shape::paired_hello:
    case Shape::dripping_hello:
      return frame(json::Value{{"id", plan_.paired_id}, {"nonce", nonce()}, {"t", "hello"}, {"v", 1}});
    case Shape::unknown_hello:
      return frame(json::Value{{"id", drawn_id(state)}, {"nonce", nonce()}, {"t", "hello"}, {"v", 1}});
    case Shape::qr_pairing:
      return pairing("qr");
    case Shape::code_pairing:
      return pairing("code");
    case Shape::probe:
      // A hello with a fixed id and no nonce.
      return frame(json::Value{{"id", "probe"}, {"t", "hello"}, {"v", 1}});
    case Shape::wake: {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      // "mac" holds drawn bytes in base64, and "ts" is the current Unix time in seconds.
      return frame(json::Value{{"id", plan_.paired_id},
                               {"mac", nonce()},
                               {"port", 5555},
                               {"t", "adb_wake"},
                               {"ts", static_cast<std::uint64_t>(now)}});
    }
    case Shape::junk_auth: {
      // The PC answers the hello, then reads this as the device's auth.
      crypto::Bytes out = frame(json::Value{{"id", plan_.paired_id}, {"nonce", nonce()}, {"t", "hello"}, {"v", 1}});
      // A 64-byte sealed body of drawn bytes after its length prefix.
      crypto::Bytes sealed(4);
      proto::put_be32(sealed.data(), 64);
      append(sealed, drawn_bytes(state, 64));
      append(out, sealed);
      return out;
    }
    case Shape::bad_frame: {
      // The declared length matches the text, but the text is not valid JSON.
      const std::string text = "{\"t\": hello";
      crypto::Bytes out(4);
      proto::put_be32(out.data(), static_cast<std::uint32_t>(text.size()));
      out.insert(out.end(), text.begin(), text.end());
      return out;
    }
  }
  return {};
}

bool Flood::opening_due(FloodClock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // The openings allowed so far. At per_second 100 and 0.25 s elapsed, that is 26.
  const auto due = static_cast<std::uint64_t>(elapsed * plan_.per_second) + 1;
  std::uint64_t taken = paced_.load();
  // Threads share one budget: each successful exchange claims one opening, and a failed one
  // reloads taken and retries.
  while (taken < due)
    if (paced_.compare_exchange_weak(taken, taken + 1)) return true;
  return false;
}

void Flood::run(std::size_t first, std::size_t end, std::uint64_t seed) {
  std::vector<Conn>& conns = conns_;
  std::uint64_t state = seed;
  std::vector<pollfd> polls;
  std::vector<std::size_t> which;
  char sink[4096];
  while (!stop_) {
    polls.clear();
    which.clear();
    for (std::size_t i = first; i < end; ++i) {
      Conn& c = conns[i];
      if (c.fd < 0) {
        // A slot skipped for pacing is tried again on the next round.
        if (plan_.per_second > 0 && !opening_due(FloodClock::now())) continue;
        // A rotating slot takes the next source in turn each time it reopens.
        if (plan_.rotating > 0) c.source = plan_.sources[next_source_++ % plan_.sources.size()];
        c.fd = open_nonblocking(c.source, plan_.port);
        c.connected = false;
        c.dripped = 0;
        c.shape = plan_.shape;
        // A mix flood draws a new shape for each connection.
        if (c.shape == Shape::mix) c.shape = every_shape()[next_draw(state) % every_shape().size()];
        if (c.fd < 0) continue;  // tried again on the next round
      }
      // A pending connect waits to become writable; a connected socket waits for replies.
      polls.push_back(pollfd{c.fd, static_cast<short>(c.connected ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    ::poll(polls.data(), polls.size(), 5);
    const auto now = FloodClock::now();
    for (std::size_t k = 0; k < polls.size(); ++k) {
      Conn& c = conns[which[k]];
      const short ev = polls[k].revents;
      if (!c.connected) {
        if (ev == 0) continue;
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        // SO_ERROR tells whether the nonblocking connect succeeded; failed connects count in
        // neither opened_ nor closed_.
        if (error != 0 || (ev & (POLLERR | POLLHUP))) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.connected = true;
        c.connected_at = now;
        ++opened_;
        const crypto::Bytes bytes = opening(c.shape, state);
        // The opening goes out in one nonblocking send and is never retried.
        if (!bytes.empty()) (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        c.next_drip = now;
        continue;
      }
      if (ev != 0) {
        // Replies are read into sink and discarded.
        const ssize_t r = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ::close(c.fd);
          c.fd = -1;
          // Counts only the closes the engine caused (end of stream or error), not renewals.
          ++closed_;
          continue;
        }
      }
      // Closing for renewal lets the next round reopen the slot with a fresh shape.
      if (plan_.renew_after.count() > 0 && now >= c.connected_at + plan_.renew_after) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      const bool drips = c.shape == Shape::partial || c.shape == Shape::dripping_hello;
      // next_drip starts at connect time, so the first byte goes out one round after connecting
      // and then one every drip_every.
      if (drips && now >= c.next_drip) {
        const std::uint8_t b = endless_frame_byte(c.dripped++);
        (void)::send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        c.next_drip = now + plan_.drip_every;
      }
    }
  }
}

}  // namespace zelto::test
