#include "core/lan/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json/writer.hpp"
#include "core/lan/probe.hpp"

namespace zelto::lan {

namespace {

constexpr std::string_view ANNOUNCE_FIELDS[] = {"v", "id", "name", "platform", "port"};
const json::RecordShape ANNOUNCE_SHAPE{"Announce", ANNOUNCE_FIELDS, 5};

// A UDP socket closed with its owner.
class Udp {
 public:
  Udp() = default;
  explicit Udp(int fd) : fd_(fd) {}
  Udp(Udp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Udp& operator=(Udp&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Udp() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::optional<in_addr> ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

sockaddr_in socket_address(in_addr a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(port);
  return sa;
}

Udp bound_udp(const std::string& address, std::uint16_t port) {
  std::optional<in_addr> a = ipv4(address);
  if (!a) return {};
  Udp s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return {};
  sockaddr_in sa = socket_address(*a, port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
  return s;
}

void sleep_for(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

std::string encode_announce(const Announce& a) {
  json::Ordered o;
  o["v"] = a.v;
  o["id"] = a.id;
  o["name"] = a.name;
  o["platform"] = a.platform;
  o["port"] = a.port;
  return json::to_compact(o);
}

std::optional<Announce> parse_announce(std::string_view datagram) {
  try {
    json::Reader r(datagram);
    Announce a;
    r.read_record(
        ANNOUNCE_SHAPE,
        [&](std::size_t i) {
          switch (i) {
            case 0: {
              const std::uint64_t v = r.read_u64();
              if (v > 0xff) throw Error("v out of range");
              a.v = static_cast<std::uint8_t>(v);
              break;
            }
            case 1: a.id = r.read_string(); break;
            case 2: a.name = r.read_string(); break;
            case 3: a.platform = r.read_string(); break;
            case 4: {
              const std::uint64_t p = r.read_u64();
              if (p > 0xffff) throw Error("port out of range");
              a.port = static_cast<std::uint16_t>(p);
              break;
            }
          }
        },
        [](std::size_t) { return false; });
    r.end();
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json::Value device_json(const LanDevice& d) {
  return json::Value{{"addr", d.addr}, {"port", d.port}, {"id", d.id}, {"name", d.name}, {"platform", d.platform}};
}

// One loop's own state: what it announces, where it reports, and whether its
// sockets are closed (the next loop waits for that before binding).
struct Discovery::Loop {
  std::uint64_t generation = 0;
  std::string id, name;
  Report report;
  std::shared_ptr<Loop> previous;
  Udp receive, send;

  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void mark_done() {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  }
  void wait_done() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return done; });
  }
  bool is_done() {
    std::lock_guard lock(m);
    return done;
  }
};

Discovery::Discovery(DiscoveryOptions options) : options_(std::move(options)) {}

Discovery::~Discovery() {
  running_ = false;
  generation_.fetch_add(1);  // a loop in the middle of listening stops at its next receive
  std::lock_guard lock(threads_mutex_);
  for (auto& entry : threads_)
    if (entry.second.joinable()) entry.second.join();
}

void Discovery::set_enabled(bool enable, const std::string& id, const std::string& name, Report report) {
  if (!enable) {
    running_ = false;
    return;
  }
  if (running_.exchange(true)) return;
  {
    std::lock_guard lock(devices_mutex_);
    devices_.clear();
  }
  auto loop = std::make_shared<Loop>();
  loop->id = id;
  loop->name = name;
  loop->report = std::move(report);
  std::lock_guard lock(threads_mutex_);
  loop->generation = generation_.fetch_add(1) + 1;
  loop->previous = std::move(last_loop_);
  last_loop_ = loop;
  // Threads of loops that have ended are joined here, so they do not pile up.
  std::erase_if(threads_, [](auto& entry) {
    if (!entry.first->is_done()) return false;
    entry.second.join();
    return true;
  });
  threads_.emplace_back(loop, std::thread([this, loop] { run(loop); }));
}

void Discovery::run(std::shared_ptr<Loop> loop) {
  // Only one loop holds the port: an earlier one still finishing goes first.
  if (loop->previous) {
    loop->previous->wait_done();
    loop->previous.reset();
  }
  loop->receive = bound_udp(options_.receive_address, options_.port);
  if (loop->receive && options_.group) {
    ip_mreq join{};
    std::optional<in_addr> group = ipv4(*options_.group);
    if (group) join.imr_multiaddr = *group;
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!group || ::setsockopt(loop->receive.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      // Without a default route Linux refuses the group (ENODEV); broadcast
      // announcements still arrive on the bound socket.
      const int err = errno;
      if (options_.log)
        options_.log("[lan] discovery: could not join the group " + *options_.group + " (" + std::strerror(err) +
                     "); listening for broadcasts only");
    }
  }
  if (loop->receive) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.receive_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.receive_timeout.count() % 1000) * 1000);
    ::setsockopt(loop->receive.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  loop->send = bound_udp(options_.send_address, 0);
  if (loop->send) {
    const int on = 1;
    const unsigned char ttl = 1, loopback = 1;
    ::setsockopt(loop->send.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(loop->send.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(loop->send.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof loopback);
  }
  while (running_ && generation_ == loop->generation) cycle(*loop);
  loop->receive.reset();
  loop->send.reset();
  loop->mark_done();
}

void Discovery::cycle(Loop& loop) {
  Announce mine;
  mine.id = loop.id;
  mine.name = loop.name;
  mine.port = options_.announced_port;
  const std::string datagram = encode_announce(mine);

  // Targets in ascending address order, each once.
  std::set<std::uint32_t> targets;
  if (options_.group)
    if (std::optional<in_addr> g = ipv4(*options_.group)) targets.insert(ntohl(g->s_addr));
  for (const LocalNet& net : options_.networks ? options_.networks() : std::vector<LocalNet>{})
    if (std::optional<in_addr> b = ipv4(net.broadcast)) targets.insert(ntohl(b->s_addr));

  for (std::chrono::milliseconds wait : options_.pass_waits) {
    sleep_for(wait);
    if (!loop.send) continue;
    for (std::uint32_t t : targets) {
      in_addr a{};
      a.s_addr = htonl(t);
      sockaddr_in to = socket_address(a, options_.port);
      ::sendto(loop.send.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }

  struct Heard {
    std::string addr;
    Announce announce;
  };
  std::vector<Heard> heard;
  if (!loop.receive) {
    sleep_for(options_.no_socket_pause);
  } else {
    const auto start = std::chrono::steady_clock::now();
    char buf[DISCOVERY_DATAGRAM_MAX];
    while (std::chrono::steady_clock::now() - start < options_.listen && generation_ == loop.generation) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // MSG_TRUNC gives the datagram's real length: one that did not fit is
      // dropped rather than read cut off.
      const ssize_t n =
          ::recvfrom(loop.receive.fd(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 || static_cast<std::size_t>(n) > sizeof buf) continue;
      std::optional<Announce> a = parse_announce(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!a || a->v != 1 || a->id == loop.id) continue;
      if (std::any_of(heard.begin(), heard.end(), [&](const Heard& h) { return h.announce.id == a->id; })) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      heard.push_back({text, std::move(*a)});
    }
  }

  std::vector<LanDevice> confirmed;
  for (const Heard& h : heard) {
    bool answers = false;
    try {
      answers = options_.prober ? options_.prober(h.addr, h.announce.port)
                                : probe_host(boost::asio::ip::make_address(h.addr), h.announce.port);
    } catch (const std::exception&) {
      answers = false;
    }
    if (answers) confirmed.push_back({h.addr, h.announce.port, h.announce.id, h.announce.name, h.announce.platform});
  }
  if (confirmed.empty()) return;
  {
    std::lock_guard lock(devices_mutex_);
    for (LanDevice& d : confirmed) {
      auto same = std::find_if(devices_.begin(), devices_.end(), [&](const LanDevice& x) { return x.id == d.id; });
      if (same != devices_.end()) {
        *same = std::move(d);
      } else {
        devices_.push_back(std::move(d));
      }
    }
  }
  if (loop.report) loop.report(payload());
}

std::vector<LanDevice> Discovery::devices() const {
  std::lock_guard lock(devices_mutex_);
  return devices_;
}

json::Value Discovery::payload() const {
  json::Value list = json::Value::array();
  for (const LanDevice& d : devices()) list.push_back(device_json(d));
  return json::Value{{"devices", std::move(list)}};
}

json::Value Discovery::state() const {
  json::Value out = payload();
  out["running"] = running();
  return out;
}

}  // namespace zelto::lan
