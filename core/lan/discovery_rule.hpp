#pragma once
// The rule by which discovery chooses whom to probe and whom to list (the
// invariant and its argument are in discovery.hpp). Pure bookkeeping, no
// sockets: the loop feeds it what it hears and what its probes answered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <compare>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zelto::lan {

// One announcement, written with its fields in this order.
struct Announce {
  std::uint8_t v = 1;
  std::string id;
  std::string name;
  std::string platform = "windows";
  std::uint16_t port = 53317;
};

// One confirmed PC. The list holds one per address and id: another address
// announcing the same id is an entry of its own, never a move of this one.
struct LanDevice {
  std::string addr;  // the address its announcement came from, without port
  std::uint16_t port = 0;
  std::string id, name, platform;
  bool operator==(const LanDevice&) const = default;
};

// What an announcer is known by: a hash of address and id, so that long ids
// cost no memory.
std::uint64_t announcer_key(const std::string& addr, const std::string& id);

// A name as the limits compare it: without white space and the characters
// that show nothing (format characters, variation selectors), ASCII letters
// in lower case; "Desk PC", "desk\u200bpc " and "DESKPC" are one name.
std::string name_key(std::string_view name);

// What one loop remembers of the addresses it hears, across its cycles: the
// run of cycles in which each was heard (a run goes on while no more than
// one cycle passes unheard; the loop counts a listed PC's answered probe as
// heard), and when a probe of it, and of each of its ids,
// last went unanswered (0: never). Bounded: past LIMIT entries those heard
// or probed longest ago are forgotten, and count as never heard again.
class AnnouncerHistory {
 public:
  static constexpr std::size_t LIMIT = 16384;
  struct Address {
    std::uint64_t run_first = 0, run_last = 0, unanswered = 0;
    // Heard in two cycles or more of a run that still goes on in `cycle`.
    bool returning(std::uint64_t cycle) const {
      return run_first != 0 && run_first < run_last && cycle <= run_last + 2;
    }
  };

  void heard(const std::string& addr, std::uint64_t cycle);
  void unanswered(const std::string& addr, std::uint64_t announcer, std::uint64_t cycle);
  Address address(const std::string& addr) const;
  std::uint64_t announcer_unanswered(std::uint64_t announcer) const;

 private:
  std::unordered_map<std::string, Address> addresses_;
  std::unordered_map<std::uint64_t, std::uint64_t> announcers_;
};

// How an announcer stands, the same for probing and for a place in the
// list; the lower, the better:
//   1. when a probe of its address last went unanswered, never first;
//   2. listed when discovery was last switched off (0), heard in two cycles
//      or more of a run that goes on (1), else (2);
//   3. the cycle its run began, the newest first.
struct Standing {
  std::uint64_t unanswered = 0;
  int heard = 2;
  std::uint64_t newest = 0;  // the complement of the run's first cycle
  auto operator<=>(const Standing&) const = default;
};
Standing standing(const AnnouncerHistory& history, const std::unordered_set<std::uint64_t>& listed_before,
                  std::uint64_t cycle, const std::string& addr, std::uint64_t key);

// One announcer heard in a cycle, or a listed PC.
struct Candidate {
  std::string addr;
  Announce announce;
  std::uint64_t key = 0;  // announcer_key(addr, announce.id)
  bool listed = false;    // listed: probed every cycle, heard or not
  bool heard = false;     // its announcement arrived in this cycle
};

struct PoolLimits {
  // Announcers taken on per cycle besides the listed PCs.
  std::size_t size = 64;
  // Ids listed and probed per address.
  std::size_t per_address = 8;
  // Addresses one cycle keeps what it hears of (the best standing when more
  // announce).
  std::size_t addresses = 1024;
};

// The announcers one cycle takes on, chosen from everything it hears in the
// cycle (and what was heard while the cycle before probed), and the order in
// which they are probed. Each address is one candidate however many ids it
// announces: its ids take turns, one per address before a second of any
// (an address's ids: listed at the last switch-off first, then those whose
// probe went unanswered longest ago, then a draw). Addresses go by standing;
// those of equal standing (their runs began in the same cycle) take turns
// with those of every other run of the same class, the newest run first at
// each turn, and within a run by an order drawn each cycle, one draw per
// address.
class AnnouncerPool {
 public:
  AnnouncerPool(PoolLimits limits, std::uint64_t cycle, std::uint64_t salt, const AnnouncerHistory& history,
                const std::vector<LanDevice>& listed, const std::unordered_set<std::uint64_t>& listed_before);

  void offer(Candidate c);
  // What to probe, in order: the listed PCs and the chosen ones in turn, so
  // that listed PCs that stop answering hold up at most half the probes.
  std::vector<Candidate> take();
  // Everything heard, to be offered to the next cycle's pool.
  std::vector<Candidate> heard();

 private:
  struct Ranked {
    Standing standing;
    std::uint64_t draw = 0;
    auto operator<=>(const Ranked&) const = default;
  };
  struct Heard {
    std::vector<Candidate> ids;  // best first
    Ranked rank;
  };

  std::tuple<int, std::uint64_t, std::uint64_t> rank_at_address(const Candidate& c) const;
  Ranked rank_of(const std::string& addr, const Candidate& best) const;
  std::size_t room(const std::string& addr) const;
  void rerank(const std::string& addr, Heard& h);

  PoolLimits limits_;
  std::uint64_t cycle_, salt_;
  const AnnouncerHistory& history_;
  const std::unordered_set<std::uint64_t>& listed_before_;
  std::vector<Candidate> listed_;
  std::map<std::string, std::size_t> listed_at_;
  std::unordered_map<std::string, Heard> heard_;
  // Addresses by rank, worst last: the one dropped when too many announce.
  std::set<std::pair<Ranked, std::string>> by_rank_;
};

struct ListLimits {
  std::size_t per_address = 8;
  // Entries sharing an id, or sharing a name (as name_key compares names).
  std::size_t sharing = 4;
  std::size_t max = 64;
};

// One listed PC with what keeps it listed. A list is kept in the order its
// entries were admitted: the first is the one listed longest.
struct ListedPc {
  LanDevice device;
  std::chrono::steady_clock::time_point heard;
  unsigned failed_probes = 0;  // in a row
};

// Whether a newcomer stands above an entry that holds a place it wants.
using Outranks = std::function<bool(const LanDevice& holder)>;

// Admits `d`, whose probe answered, to a list that does not hold its address
// and id. It is appended while every limit it falls under (its address, its
// id, its name, the whole list) has room. A full address takes no more.
// Where its id, its name or the whole list is full, it takes the last place
// under that limit (the entry admitted last) when it outranks the entry
// there: the entries listed longest keep their places, and the last place
// goes to the best standing. True when it was admitted.
bool admit(std::vector<ListedPc>& list, const LanDevice& d, const ListLimits& limits, const Outranks& outranks,
           std::chrono::steady_clock::time_point now);

// Applies a listed PC's new announcement (name, port, platform) to its entry
// at `at`: in place while its name keeps within the limit, else the entry
// leaves and is admitted afresh. True when it is still listed.
bool reannounce(std::vector<ListedPc>& list, std::size_t at, const LanDevice& d, const ListLimits& limits,
                const Outranks& outranks, std::chrono::steady_clock::time_point now);

}  // namespace zelto::lan
