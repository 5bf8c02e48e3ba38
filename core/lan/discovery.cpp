#include "core/lan/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json/writer.hpp"
#include "core/lan/probe.hpp"

namespace zelto::lan {

namespace {

constexpr std::string_view ANNOUNCE_FIELDS[] = {"v", "id", "name", "platform", "port"};
const json::RecordShape ANNOUNCE_SHAPE{"Announce", ANNOUNCE_FIELDS, 5};

// A socket closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~OwnedFd() { reset(); }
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

OwnedFd bound_udp(const std::string& address, std::uint16_t port, int* error = nullptr) {
  std::optional<in_addr> a = ipv4(address);
  if (!a) {
    if (error) *error = EINVAL;
    return {};
  }
  OwnedFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) {
    if (error) *error = errno;
    return {};
  }
  sockaddr_in sa = socket_address(*a, port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (error) *error = errno;
    return {};
  }
  return s;
}

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until `fd` is ready for `events`, the deadline passes or `stop_fd`
// becomes readable; true only in the first case.
bool wait_ready(int fd, short events, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(p, stop_fd >= 0 ? 2 : 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

bool send_all(int fd, const std::uint8_t* data, std::size_t n, Clock::time_point deadline, int stop_fd) {
  while (n > 0) {
    if (!wait_ready(fd, POLLOUT, deadline, stop_fd)) return false;
    const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool receive_all(int fd, std::uint8_t* data, std::size_t n, Clock::time_point deadline, int stop_fd) {
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, deadline, stop_fd)) return false;
    const ssize_t got = ::recv(fd, data, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// An eventfd that, once signalled, stays readable: every wait on it ends.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void raise() {
    raised_ = true;
    const std::uint64_t one = 1;
    if (fd_ >= 0) {
      ssize_t ignored = ::write(fd_, &one, sizeof one);
      (void)ignored;
    }
  }
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }
  // Waits `d` unless raised first; false when raised.
  bool pause(std::chrono::milliseconds d) const {
    if (raised()) return false;
    if (d.count() <= 0) return true;
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = Clock::now() + d;
    for (;;) {
      const int r = ::poll(&p, 1, ms_until(deadline));
      if (r < 0 && errno == EINTR) continue;
      return r == 0 && !raised();
    }
  }

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

// Probes a listed PC fails in a row before it leaves the list: one may be
// lost to a busy engine.
constexpr unsigned FAILED_PROBES_TO_LEAVE = 2;

}  // namespace

bool probe_announcer(const std::string& addr, std::uint16_t port, std::chrono::milliseconds limit, int stop_fd) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::optional<in_addr> a = ipv4(addr);
  if (!a) return false;
  OwnedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_in to = socket_address(*a, port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_ready(s.fd(), POLLOUT, deadline, stop_fd)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const proto::Bytes greeting = probe_greeting();
  if (!send_all(s.fd(), greeting.data(), greeting.size(), deadline, stop_fd)) return false;
  std::uint8_t head[4];
  if (!receive_all(s.fd(), head, sizeof head, deadline, stop_fd)) return false;
  const std::uint32_t n = proto::read_be32(head);
  if (n == 0 || n > PROBE_MAX_REPLY) return false;
  proto::Bytes body(n);
  if (!receive_all(s.fd(), body.data(), n, deadline, stop_fd)) return false;
  try {
    const json::Value reply = proto::decode_plain_body(body);
    if (!reply.is_object()) return false;
    auto t = reply.find("t");
    return t != reply.end() && t->is_string() && t->get_ref<const std::string&>() == "hello";
  } catch (const std::exception&) {
    return false;
  }
}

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
  OwnedFd receive, send;
  // Raised by switching off (or by the next loop, or the destructor): every
  // wait of this loop, its probes' included, ends at once.
  StopSignal stop;
  // Cycles begun so far (the stamps of the history), what was heard and
  // probed when, and the source of each cycle's order among equals.
  std::uint64_t cycles = 0;
  AnnouncerHistory history;
  // When this cycle and the one before began, by the clock of the kernel's
  // receive time stamps.
  std::chrono::system_clock::time_point began[2];
  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t salt = 0;
  // Announcers heard while the last cycle probed.
  std::vector<Candidate> carried;
  // The PCs listed when discovery was last switched off: heard again, they
  // go first.
  std::unordered_set<std::uint64_t> listed_before;

  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  // The cycle a datagram arrived in. One read late, behind a flood that
  // fills the receive buffer, still counts in the cycle it arrived in:
  // otherwise what an address sent before the cycle began would count as
  // heard in it.
  std::uint64_t arrived_in(msghdr& msg) const {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      using std::chrono::system_clock;
      const system_clock::time_point at(std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      if (at >= began[0] || cycles < 2) return cycles;
      if (at >= began[1] || cycles < 3) return cycles - 1;
      return cycles - 2;
    }
    return cycles;
  }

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
  generation_.fetch_add(1);
  std::lock_guard lock(threads_mutex_);
  for (auto& entry : threads_) entry.first->stop.raise();
  for (auto& entry : threads_)
    if (entry.second.joinable()) entry.second.join();
}

void Discovery::set_enabled(bool enable, const std::string& id, const std::string& name, Report report) {
  if (!enable) {
    running_ = false;
    // Probing stops with the page that asked for it, not at the cycle's end.
    std::lock_guard lock(threads_mutex_);
    if (last_loop_) last_loop_->stop.raise();
    return;
  }
  if (running_.exchange(true)) return;
  auto loop = std::make_shared<Loop>();
  {
    std::lock_guard lock(devices_mutex_);
    for (const ListedPc& l : devices_) loop->listed_before.insert(announcer_key(l.device.addr, l.device.id));
    devices_.clear();
  }
  loop->id = id;
  loop->name = name;
  loop->report = std::move(report);
  std::lock_guard lock(threads_mutex_);
  loop->generation = generation_.fetch_add(1) + 1;
  if (last_loop_) last_loop_->stop.raise();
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
  int bind_error = 0;
  loop->receive = bound_udp(options_.receive_address, options_.port, &bind_error);
  {
    // Another program on the port: nobody can be found, and the page says so.
    std::optional<std::string> problem;
    if (!loop->receive)
      problem = "UDP 端口 " + std::to_string(options_.port) + (bind_error == EADDRINUSE ? " 已被其他程序占用" : " 无法使用") +
                "，无法发现附近的电脑";
    {
      std::lock_guard lock(devices_mutex_);
      problem_ = problem;
    }
    if (problem) {
      if (options_.log)
        options_.log("[lan] discovery: cannot listen on UDP port " + std::to_string(options_.port) + " (" +
                     std::strerror(bind_error) + "); other PCs cannot be found");
      if (loop->report && !loop->stop.raised()) loop->report(payload());
    }
  }
  if (loop->receive) {
    // Each datagram's arrival time: see Loop::arrived_in.
    const int on = 1;
    ::setsockopt(loop->receive.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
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
  loop->send = bound_udp(options_.send_address, 0);
  if (loop->send) {
    const int on = 1;
    const unsigned char ttl = 1, loopback = 1;
    ::setsockopt(loop->send.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(loop->send.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(loop->send.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof loopback);
  }
  while (running_ && generation_ == loop->generation && !loop->stop.raised()) {
    cycle(*loop);
    if (options_.cycle_ended) options_.cycle_ended();
  }
  loop->receive.reset();
  loop->send.reset();
  loop->mark_done();
}

void Discovery::cycle(Loop& loop) {
  const std::uint64_t cycle_number = ++loop.cycles;
  loop.began[1] = loop.began[0];
  loop.began[0] = std::chrono::system_clock::now();
  if (options_.cycle_began) options_.cycle_began();
  if (!announce(loop)) return;
  loop.salt = loop.random();
  AnnouncerPool pool = new_pool(loop);
  // What was heard while the last cycle probed is probed in this one.
  for (Candidate& c : std::exchange(loop.carried, {})) pool.offer(std::move(c));
  if (!loop.receive) {
    if (!loop.stop.pause(options_.no_socket_pause)) return;
  } else if (!listen(loop, pool, Clock::now() + options_.listen, -1)) {
    return;
  }
  const std::vector<Candidate> heard = pool.take();
  const std::vector<Probe> outcome = probe(loop, heard);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (outcome[i] == Probe::failed) loop.history.unanswered(heard[i].addr, heard[i].key, cycle_number);
    // A listed PC is probed whether heard or not; its answer tells as much
    // as an announcement, so announcements lost to a flood or a lossy
    // network do not end its run and drop it behind addresses heard all along.
    if (outcome[i] == Probe::answered && heard[i].listed) loop.history.heard(heard[i].addr, cycle_number);
  }
  if (loop.stop.raised()) return;
  if (update_list(loop, heard, outcome) && loop.report) loop.report(payload());
}

bool Discovery::announce(Loop& loop) {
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
    if (!loop.stop.pause(wait)) return false;
    if (!loop.send) continue;
    for (std::uint32_t t : targets) {
      in_addr a{};
      a.s_addr = htonl(t);
      sockaddr_in to = socket_address(a, options_.port);
      ::sendto(loop.send.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }
  return true;
}

AnnouncerPool Discovery::new_pool(const Loop& loop) const {
  return AnnouncerPool({options_.announcers_per_cycle, options_.devices_per_address}, loop.cycles, loop.salt,
                       loop.history, devices(), loop.listed_before);
}

// One receive waits at most receive_timeout.
bool Discovery::listen(Loop& loop, AnnouncerPool& pool, Clock::time_point end, int done_fd) const {
  char buf[DISCOVERY_DATAGRAM_MAX];
  while (Clock::now() < end) {
    pollfd p[3] = {{loop.receive.fd(), POLLIN, 0}, {loop.stop.fd(), POLLIN, 0}, {done_fd, POLLIN, 0}};
    const int r = ::poll(p, done_fd >= 0 ? 3 : 2, ms_until(std::min(end, Clock::now() + options_.receive_timeout)));
    if (loop.stop.raised()) return false;
    if (r > 0 && done_fd >= 0 && (p[2].revents & POLLIN)) return true;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC gives the datagram's real length: one that did not fit is
    // dropped rather than read cut off.
    const ssize_t n = ::recvmsg(loop.receive.fd(), &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 || static_cast<std::size_t>(n) > sizeof buf) continue;
    std::optional<Announce> a = parse_announce(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!a || a->v != 1 || a->id == loop.id) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    Candidate c;
    c.addr = text;
    c.key = announcer_key(c.addr, a->id);
    c.announce = std::move(*a);
    // Heard while probing counts in this cycle: probed in the next, it has
    // been heard in two only when it is heard there again.
    const std::uint64_t in_cycle = loop.arrived_in(msg);
    loop.history.heard(c.addr, in_cycle);
    if (options_.read) options_.read(c.addr, in_cycle);
    pool.offer(std::move(c));
  }
  return true;
}

// Probes run side by side, a few at a time, each within its deadline, in
// the given order. Switching off ends them all at once.
std::vector<Discovery::Probe> Discovery::probe(Loop& loop, const std::vector<Candidate>& heard) const {
  std::vector<Probe> outcome(heard.size(), Probe::not_started);
  std::atomic<std::size_t> next{0};
  const auto phase_end = Clock::now() + options_.probe_phase;
  auto probe_all = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= heard.size() || loop.stop.raised() || Clock::now() >= phase_end) return;
      const Candidate& h = heard[i];
      bool answers = false;
      try {
        answers = options_.prober ? options_.prober(h.addr, h.announce.port)
                                  : probe_announcer(h.addr, h.announce.port, options_.probe_deadline, loop.stop.fd());
      } catch (const std::exception&) {
        answers = false;
      }
      outcome[i] = answers ? Probe::answered : Probe::failed;
    }
  };
  // The last worker to finish says so.
  StopSignal finished;
  const std::size_t count = std::min(std::max<std::size_t>(options_.probes_in_flight, 1), heard.size());
  std::atomic<std::size_t> working{count};
  auto worker = [&] {
    probe_all();
    if (working.fetch_sub(1) == 1) finished.raise();
  };
  std::vector<std::jthread> workers;
  try {
    for (std::size_t k = 0; k < count; ++k) workers.emplace_back(worker);
  } catch (const std::system_error&) {
    const std::size_t missing = count - workers.size();
    if (working.fetch_sub(missing) == missing) finished.raise();
  }
  if (workers.empty()) {
    // No thread to be had: the probes run here.
    probe_all();
  } else if (loop.receive && finished.fd() >= 0) {
    // Listening goes on while the probes run: a flood would otherwise fill
    // the receive buffer meanwhile, and a PC announcing then be dropped.
    AnnouncerPool meanwhile = new_pool(loop);
    listen(loop, meanwhile, Clock::time_point::max(), finished.fd());
    loop.carried = meanwhile.heard();
  }
  workers.clear();  // joined before `outcome` is read
  return outcome;
}

bool Discovery::update_list(const Loop& loop, const std::vector<Candidate>& heard, const std::vector<Probe>& outcome) {
  const auto now = Clock::now();
  const ListLimits limits{options_.devices_per_address, options_.devices_sharing, options_.devices_max};
  const auto standing_of = [&](const LanDevice& d) {
    return standing(loop.history, loop.listed_before, loop.cycles, d.addr, announcer_key(d.addr, d.id));
  };
  const auto outranking = [&](const LanDevice& d) -> Outranks {
    return [&, mine = standing_of(d)](const LanDevice& holder) { return mine < standing_of(holder); };
  };
  bool report = false;
  std::lock_guard lock(devices_mutex_);
  // The listed PCs first, so that those leaving make room; then the
  // newcomers in the order they were ranked.
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const Candidate& h = heard[i];
    if (!h.listed) continue;
    auto same = std::find_if(devices_.begin(), devices_.end(), [&](const ListedPc& l) {
      return l.device.addr == h.addr && l.device.id == h.announce.id;
    });
    if (same == devices_.end()) continue;
    if (h.heard) same->heard = now;
    if (outcome[i] == Probe::answered) {
      report = true;
      same->failed_probes = 0;
      const LanDevice d{h.addr, h.announce.port, h.announce.id, h.announce.name, h.announce.platform};
      reannounce(devices_, static_cast<std::size_t>(same - devices_.begin()), d, limits, outranking(d), now);
    } else if (outcome[i] == Probe::failed && ++same->failed_probes >= FAILED_PROBES_TO_LEAVE) {
      devices_.erase(same);
      report = true;
    }
  }
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const Candidate& h = heard[i];
    if (h.listed || outcome[i] != Probe::answered) continue;
    report = true;
    const bool listed = std::any_of(devices_.begin(), devices_.end(), [&](const ListedPc& l) {
      return l.device.addr == h.addr && l.device.id == h.announce.id;
    });
    const LanDevice d{h.addr, h.announce.port, h.announce.id, h.announce.name, h.announce.platform};
    if (!listed) admit(devices_, d, limits, outranking(d), now);
  }
  // A PC that stopped announcing, or was heard once, leaves.
  if (std::erase_if(devices_, [&](const ListedPc& l) { return now - l.heard > options_.forget_after; }) > 0)
    report = true;
  return report;
}

std::vector<LanDevice> Discovery::devices() const {
  std::lock_guard lock(devices_mutex_);
  std::vector<LanDevice> out;
  out.reserve(devices_.size());
  for (const ListedPc& l : devices_) out.push_back(l.device);
  return out;
}

json::Value Discovery::payload() const {
  json::Value list = json::Value::array();
  for (const LanDevice& d : devices()) list.push_back(device_json(d));
  json::Value out{{"devices", std::move(list)}};
  if (std::optional<std::string> p = problem()) out["problem"] = *p;
  return out;
}

std::optional<std::string> Discovery::problem() const {
  std::lock_guard lock(devices_mutex_);
  return problem_;
}

json::Value Discovery::state() const {
  json::Value out = payload();
  out["running"] = running();
  return out;
}

}  // namespace zelto::lan
