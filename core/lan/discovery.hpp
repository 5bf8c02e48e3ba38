#pragma once
// Discovery of other PCs running this program: while switched on, one loop
// thread announces this PC on UDP 53319 (multicast group and every local
// broadcast address), listens for the others' announcements, confirms each by
// a probe of its engine port and keeps the confirmed PCs in a list that it
// reports after every cycle that confirmed someone or changed the list. It
// listens on while it probes; what it hears then counts in that cycle and
// is probed in the next. Switching off (or destroying the Discovery) ends
// the loop at once, probes included: the program's quit never waits on it.
//
// Anyone on the LAN can announce anything, from any source address, as often
// as it likes, and answer probes too. What one cycle takes on is therefore
// bounded (so many announcers, so many probes at once, each within a
// deadline, all within a time for the cycle, so many entries listed), and
// within those bounds one rule, discovery_rule.hpp, decides whom to probe
// and whom to list. Every announcer has a standing: first, when a probe of
// its address last went unanswered, never best; then whether it was listed
// when discovery was last switched off, is heard in two cycles or more of a
// run that goes on (a listed PC's answered probe counts as heard), or
// neither; then the cycle its run began, the latest
// best. Each cycle probes the best standing first, one id per address
// before a second of any, and addresses of equal standing but for their
// run's cycle take turns across those cycles, one of each (the latest
// first) before a second of any. A PC that answers is listed while its
// limits have room; entries keep their places in the order they came, and
// the last place under a full limit (its id, its name, the whole list) goes
// to a newcomer that stands higher than the entry there.
//
// The invariant: a PC that announces every cycle and answers is probed in
// the cycle after the first one that heard it, and listed when that cycle
// ends, unless PCs listed at the last switch-off, or addresses whose run
// began in the same cycle as its and goes on, take that cycle's probes.
// Why, whatever else announces:
// - an address whose probe went unanswered stands below every address not
//   probed yet: a flood that stalls or refuses costs one probe an address;
// - an address is one candidate however many ids it announces;
// - an address heard in one cycle stands below one heard in two: fresh
//   source addresses, however many, stand below the PC. A datagram counts
//   in the cycle it arrived in (the kernel's time stamp), so a flood that
//   fills the receive buffer cannot carry its addresses into the next;
// - addresses whose run began before the PC's put one of each of their
//   runs' cycles before it, and none began after it that is heard in two
//   cycles yet: a backlog announcing since before it, however large, does
//   not keep it waiting;
// - a cycle keeps 1,024 of the addresses it hears, the lowest standing
//   dropped first, and the PC's standing is the highest such a flood has;
// - it answers and stands above every address whose run began before its:
//   the last place of a full limit goes to it, and none of them takes it
//   back. An entry listed before a flood is never the last place of a limit
//   the flood fills, so it keeps its place.
//
// What does not hold: addresses that keep announcing and answer probes are
// real PCs as far as anyone can tell, but by their number and their age. One
// whose run began after the PC's stands above it and takes the last place
// from it. Addresses whose run began in the same cycle as the PC's share
// that cycle's turns with it, and an equal standing never takes a place. On
// a switch-on during a flood every run begins in the first cycle: a PC not
// listed at the last switch-off takes its turn among the flood's addresses.
// Runs are what the loop hears: a flood that overflows the receive buffer
// loses some of its own announcements, and an address first heard, or heard
// again after two cycles lost, in the PC's cycle or later began then.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/json/reader.hpp"
#include "core/lan/discovery_rule.hpp"
#include "core/net/local_addresses.hpp"

namespace zelto::lan {

constexpr std::uint16_t DISCOVERY_PORT = 53319;
constexpr const char* DISCOVERY_GROUP = "224.0.0.171";
// A datagram longer than this is not an announcement.
constexpr std::size_t DISCOVERY_DATAGRAM_MAX = 2024;

// Compact JSON, fields in declaration order.
std::string encode_announce(const Announce& a);
// An object with all five fields in any order (others ignored) or an array of
// the five values; nullopt for anything else, out-of-range numbers included.
std::optional<Announce> parse_announce(std::string_view datagram);

json::Value device_json(const LanDevice& d);

struct DiscoveryOptions {
  std::uint16_t port = DISCOVERY_PORT;
  // The multicast group announced to and joined; none: broadcast only (tests).
  std::optional<std::string> group = std::string(DISCOVERY_GROUP);
  std::string receive_address = "0.0.0.0";
  std::string send_address = "0.0.0.0";
  // The networks whose broadcast addresses are announced to.
  std::function<std::vector<LocalNet>()> networks = [] { return local_networks(system_interfaces); };
  // The engine port written into this PC's announcement.
  std::uint16_t announced_port = 53317;
  // Does an announcer's engine answer? Default: probe_host.
  std::function<bool(const std::string& addr, std::uint16_t port)> prober;
  // The cycle: waits before each of the three sending passes, the listening
  // time, the receive timeout, and the pause that stands in for listening
  // without a receive socket.
  std::chrono::milliseconds pass_waits[3] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                             std::chrono::milliseconds(400)};
  std::chrono::milliseconds listen{2500};
  std::chrono::milliseconds receive_timeout{300};
  std::chrono::milliseconds no_socket_pause{1500};
  // Probing one cycle's announcers: at most this many at once, each one
  // (connect, greeting and answer) within probe_deadline, and no probe
  // started once probe_phase has passed since the first.
  std::size_t probes_in_flight = 8;
  std::chrono::milliseconds probe_deadline{1000};
  std::chrono::milliseconds probe_phase{3000};
  // Announcers one cycle takes on besides the listed PCs (chosen from all it
  // hears by the rule of discovery_rule.hpp), in all; ids listed (and
  // probed) per address; entries sharing an id, or sharing a name; devices
  // listed in all.
  std::size_t announcers_per_cycle = 64;
  std::size_t devices_per_address = 8;
  std::size_t devices_sharing = 4;
  std::size_t devices_max = 64;
  // A listed PC not heard for this long leaves the list (one announces every
  // few seconds).
  std::chrono::milliseconds forget_after{30000};
  // Diagnostics (the group that cannot be joined, the port that is taken).
  std::function<void(const std::string&)> log;
  // Called on the loop's thread as every cycle begins, and after every
  // cycle, whatever it found (tests).
  std::function<void()> cycle_began;
  std::function<void()> cycle_ended;
  // Called on the loop's thread for every announcement it reads, with its
  // source address and the cycle it counts in (tests).
  std::function<void(const std::string& addr, std::uint64_t cycle)> read;
};

// The probe discovery makes of an announcer: probe_host's exchange within one
// deadline for all of it, given up at once when `stop_fd` becomes readable.
bool probe_announcer(const std::string& addr, std::uint16_t port, std::chrono::milliseconds deadline, int stop_fd);

// The process's discovery: the running flag, the device list and the loop.
class Discovery {
 public:
  // Receives the payload of the "lan" page event: {"devices":[...]}.
  using Report = std::function<void(json::Value)>;

  explicit Discovery(DiscoveryOptions options = {});
  // Switches off and waits for the loop's thread, which ends at once.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // On: does nothing when already on; otherwise empties the list and starts a
  // loop announcing `id` and `name`. A loop still finishing from before is
  // waited for on the new loop's thread, so only one loop ever holds the
  // sockets. Off: the loop ends at once, its probes too; the list stays.
  void set_enabled(bool enable, const std::string& id, const std::string& name, Report report);

  bool running() const { return running_.load(); }
  std::vector<LanDevice> devices() const;
  // {"running": bool, "devices": [...]}, with "problem" (a text for the
  // page) while discovery cannot listen.
  json::Value state() const;
  std::optional<std::string> problem() const;
  // Loop threads started so far (tests).
  std::uint64_t loops_started() const { return generation_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Loop;
  // The outcome of one probe of a cycle.
  enum class Probe : char { not_started, failed, answered };

  void run(std::shared_ptr<Loop> loop);
  void cycle(Loop& loop);
  // Sends this PC's announcement in the three passes; false once switched off.
  bool announce(Loop& loop);
  AnnouncerPool new_pool(const Loop& loop) const;
  // Reads announcements into `pool` until `end`, or until `done_fd` (when
  // given) becomes readable; false once switched off.
  bool listen(Loop& loop, AnnouncerPool& pool, Clock::time_point end, int done_fd) const;
  // Probes `heard` in order, a few at a time, listening meanwhile.
  std::vector<Probe> probe(Loop& loop, const std::vector<Candidate>& heard) const;
  // Applies one cycle's outcomes to the list; true when the page is to hear.
  bool update_list(const Loop& loop, const std::vector<Candidate>& heard, const std::vector<Probe>& outcome);
  json::Value payload() const;

  const DiscoveryOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex devices_mutex_;
  std::vector<ListedPc> devices_;
  std::optional<std::string> problem_;  // under devices_mutex_
  std::mutex threads_mutex_;
  std::vector<std::pair<std::shared_ptr<Loop>, std::thread>> threads_;
  std::shared_ptr<Loop> last_loop_;
};

}  // namespace zelto::lan
