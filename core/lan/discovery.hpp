#pragma once
// Discovery of other PCs running this program: while switched on, one loop
// thread announces this PC on UDP 53319 (multicast group and every local
// broadcast address), listens for the others' announcements, confirms each by
// a probe of its engine port and keeps the confirmed PCs in a list that it
// reports after every cycle that confirmed someone or changed the list. It
// listens on while it probes; what it hears then counts in the next cycle.
//
// Anyone on the LAN can announce anything, so what one cycle takes on is
// bounded: so many announcers per cycle and per address, so many probes at
// once, each within a short deadline, all of them within a time for the
// cycle, and so many devices listed per address and in all. The list is
// kept by address and id, and stays live: every listed PC is probed again
// each cycle, and one that stops answering or is no longer heard leaves. A
// full list makes room for a PC from an address with nothing listed when
// another address announces more ids. Switching off (or destroying the
// Discovery) ends the loop at once, probes included: the program's quit
// never waits on it.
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
#include "core/net/local_addresses.hpp"

namespace zelto::lan {

constexpr std::uint16_t DISCOVERY_PORT = 53319;
constexpr const char* DISCOVERY_GROUP = "224.0.0.171";
// A datagram longer than this is not an announcement.
constexpr std::size_t DISCOVERY_DATAGRAM_MAX = 2024;

// One announcement, written with its fields in this order.
struct Announce {
  std::uint8_t v = 1;
  std::string id;
  std::string name;
  std::string platform = "windows";
  std::uint16_t port = 53317;
};

// Compact JSON, fields in declaration order.
std::string encode_announce(const Announce& a);
// An object with all five fields in any order (others ignored) or an array of
// the five values; nullopt for anything else, out-of-range numbers included.
std::optional<Announce> parse_announce(std::string_view datagram);

// One confirmed PC. The list holds one per address and id: another address
// announcing the same id is an entry of its own, never a move of this one.
struct LanDevice {
  std::string addr;  // the address its announcement came from, without port
  std::uint16_t port = 0;
  std::string id, name, platform;
  bool operator==(const LanDevice&) const = default;
};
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
  // hears: addresses in turn, PCs confirmed before first, then those probed
  // longest ago), in all; ids listed (and probed) per address; devices
  // listed in all.
  std::size_t announcers_per_cycle = 64;
  std::size_t devices_per_address = 8;
  std::size_t devices_max = 64;
  // A listed PC not heard for this long leaves the list (one announces every
  // few seconds).
  std::chrono::milliseconds forget_after{30000};
  // Diagnostics (the group that cannot be joined, the port that is taken).
  std::function<void(const std::string&)> log;
  // Called on the loop's thread after every cycle, whatever it found (tests).
  std::function<void()> cycle_ended;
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
  struct Candidate;
  class AnnouncerPool;
  // A listed PC with what keeps it listed.
  struct Listed {
    LanDevice device;
    Clock::time_point heard;
    unsigned failed_probes = 0;  // in a row
  };
  // The outcome of one probe of a cycle.
  enum class Probe : char { not_started, failed, answered };

  void run(std::shared_ptr<Loop> loop);
  void cycle(Loop& loop);
  // Sends this PC's announcement in the three passes; false once switched off.
  bool announce(Loop& loop);
  AnnouncerPool new_pool() const;
  void offer(Loop& loop, AnnouncerPool& pool, Candidate c) const;
  // Reads announcements into `pool` until `end`, or until `done_fd` (when
  // given) becomes readable; false once switched off.
  bool listen(Loop& loop, AnnouncerPool& pool, Clock::time_point end, int done_fd) const;
  // Probes `heard` in order, a few at a time, listening meanwhile.
  std::vector<Probe> probe(Loop& loop, const std::vector<Candidate>& heard) const;
  // Applies one cycle's outcomes to the list; true when the page is to hear.
  bool update_list(const std::vector<Candidate>& heard, const std::vector<Probe>& outcome,
                   const AnnouncerPool& pool);
  json::Value payload() const;

  const DiscoveryOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex devices_mutex_;
  std::vector<Listed> devices_;
  std::optional<std::string> problem_;  // under devices_mutex_
  // The announcers (by address and id) that ever answered a probe, with when:
  // kept across loops, so a PC listed while the tab was open before goes
  // first when it is heard again. Touched only by the loop thread, one loop
  // at a time.
  std::unordered_map<std::uint64_t, std::uint64_t> confirmed_;
  std::uint64_t confirmations_ = 0;
  std::mutex threads_mutex_;
  std::vector<std::pair<std::shared_ptr<Loop>, std::thread>> threads_;
  std::shared_ptr<Loop> last_loop_;
};

}  // namespace zelto::lan
