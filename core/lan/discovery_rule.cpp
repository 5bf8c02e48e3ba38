/*
 * Keeps the bookkeeping that decides whom discovery probes and lists, with no sockets.
 * AnnouncerHistory records, per address, the run of cycles it was heard in and when probes went
 * unanswered. standing() turns that history into a rank. An AnnouncerPool holds references to a
 * history and a listed-before set, so both must outlive it; it ranks one cycle's offers and keeps
 * the best within its bounds. take() or heard() then empties it. admit() and reannounce() keep the
 * list within its limits, giving a full limit's last place only to a newcomer that outranks its
 * holder.
 */
#include "core/lan/discovery_rule.hpp"

#include <algorithm>
#include <limits>

#include "core/util/text.hpp"

namespace zelto::lan {

namespace {

// Scrambles every bit of a 64-bit value: a key xored with a different salt gives an unrelated
// draw, while equal inputs always give equal outputs.
std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Once a map holds more than `limit`, drops the entries whose stamps are
// oldest until it holds three quarters of it (among equal stamps, any).
template <class Map, class Stamp>
void forget_oldest(Map& m, std::size_t limit, Stamp stamp) {
  // A map at or under its limit is left alone, so the sorting cost is paid only on overflow.
  if (m.size() <= limit) return;
  std::vector<std::uint64_t> stamps;
  stamps.reserve(m.size());
  for (const auto& entry : m) stamps.push_back(stamp(entry.second));
  // Example: limit 8, size 9: drop = 9 - 8 + 2 = 3, leaving 6, three quarters of 8. cut is the
  // third smallest stamp. With stamps {1,2,2,2,...}, one stamp lies below cut, so equal_to_drop =
  // 2 and only two of the three entries stamped 2 go.
  const std::size_t drop = m.size() - limit + limit / 4;
  std::nth_element(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(drop - 1), stamps.end());
  const std::uint64_t cut = stamps[drop - 1];
  std::size_t equal_to_drop = drop - static_cast<std::size_t>(std::count_if(
                                         stamps.begin(), stamps.end(), [&](std::uint64_t s) { return s < cut; }));
  std::erase_if(m, [&](const auto& entry) {
    const std::uint64_t s = stamp(entry.second);
    if (s < cut) return true;
    if (s > cut || equal_to_drop == 0) return false;
    --equal_to_drop;
    return true;
  });
}

// Characters that show nothing: soft hyphen, combining grapheme joiner,
// Arabic letter mark, Hangul fillers, Khmer inherent vowels, Mongolian
// selectors, zero-width and direction marks, word joiner and invisible
// operators, variation selectors, the byte order mark, tags.
bool shows_nothing(char32_t c) {
  // Control characters count too, so tabs and newlines vanish from a name key as white space does.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x34f || c == 0x61c || c == 0x115f ||
         c == 0x1160 || c == 0x17b4 || c == 0x17b5 || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 || (c >= 0xfe00 && c <= 0xfe0f) ||
         c == 0xfeff || c == 0xffa0 || (c >= 0xe0000 && c <= 0xe0fff);
}

template <class Pred>
std::size_t count_staying(const std::vector<ListedPc>& list, const std::vector<std::size_t>& leaving, Pred pred) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (pred(list[i]) && std::find(leaving.begin(), leaving.end(), i) == leaving.end()) ++n;
  return n;
}

}  // namespace

std::uint64_t announcer_key(const std::string& addr, const std::string& id) {
  std::string k = addr;
  k += '\0';
  k += id;
  return std::hash<std::string>{}(k);
}

std::string name_key(std::string_view name) {
  // Invalid UTF-8 is made valid first, so next_scalar always has whole scalars to read.
  const std::string valid = text::utf8_lossy(name);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t c = text::next_scalar(valid, pos);
    if (text::is_white_space(c) || shows_nothing(c)) continue;
    // Only ASCII letters are folded: "Desk PC" becomes "deskpc", while other scripts keep their
    // case.
    text::append_utf8(out, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// ------------------------------------------------------------ history

namespace {

// The stamp forget_oldest drops by: the latest cycle the address was either heard in or left
// unanswered.
std::uint64_t last_seen(const AnnouncerHistory::Address& a) { return std::max(a.run_last, a.unanswered); }

}  // namespace

void AnnouncerHistory::heard(const std::string& addr, std::uint64_t cycle) {
  Address& a = addresses_[addr];
  // A run restarts when the address was never heard or more than one cycle went unheard. Heard in
  // 5 then 7, the run goes on; heard in 5 then 8, a new run begins in 8. An earlier cycle arriving
  // late never restarts the run.
  if (a.run_last == 0 || cycle > a.run_last + 2) a.run_first = cycle;
  a.run_last = std::max(a.run_last, cycle);
  forget_oldest(addresses_, LIMIT, last_seen);
}

void AnnouncerHistory::unanswered(const std::string& addr, std::uint64_t announcer, std::uint64_t cycle) {
  // Both the address and the id behind the failed probe are stamped, and each map is then bounded
  // separately.
  addresses_[addr].unanswered = cycle;
  announcers_[announcer] = cycle;
  forget_oldest(addresses_, LIMIT, last_seen);
  forget_oldest(announcers_, LIMIT, [](std::uint64_t x) { return x; });
}

AnnouncerHistory::Address AnnouncerHistory::address(const std::string& addr) const {
  auto it = addresses_.find(addr);
  // An unknown address gives zeros: never heard, never unanswered, and not returning.
  return it == addresses_.end() ? Address{} : it->second;
}

std::uint64_t AnnouncerHistory::announcer_unanswered(std::uint64_t announcer) const {
  auto it = announcers_.find(announcer);
  return it == announcers_.end() ? 0 : it->second;
}

Standing standing(const AnnouncerHistory& history, const std::unordered_set<std::uint64_t>& listed_before,
                  std::uint64_t cycle, const std::string& addr, std::uint64_t key) {
  const AnnouncerHistory::Address a = history.address(addr);
  const int heard = listed_before.contains(key) ? 0 : a.returning(cycle) ? 1 : 2;
  // The complement ranks later runs first: run_first 12 gives a smaller value than 10. An address
  // never heard (run_first 0) gets the largest value, the worst.
  return {a.unanswered, heard, std::numeric_limits<std::uint64_t>::max() - a.run_first};
}

// ------------------------------------------------------------ the pool

AnnouncerPool::AnnouncerPool(PoolLimits limits, std::uint64_t cycle, std::uint64_t salt,
                             const AnnouncerHistory& history, const std::vector<LanDevice>& listed,
                             const std::unordered_set<std::uint64_t>& listed_before)
    : limits_(limits), cycle_(cycle), salt_(salt), history_(history), listed_before_(listed_before) {
  for (const LanDevice& d : listed) {
    Candidate c;
    c.addr = d.addr;
    c.announce = {1, d.id, d.name, d.platform, d.port};
    c.listed = true;
    c.key = announcer_key(d.addr, d.id);
    // Listed ids count against their address's room, so new ids from that address are limited by
    // the ones already listed.
    ++listed_at_[d.addr];
    listed_.push_back(std::move(c));
  }
}

std::tuple<int, std::uint64_t, std::uint64_t> AnnouncerPool::rank_at_address(const Candidate& c) const {
  // Ranks ids at one address: listed before first, then the oldest unanswered (0, never, is best),
  // then a salted draw.
  return {listed_before_.contains(c.key) ? 0 : 1, history_.announcer_unanswered(c.key), mixed(c.key ^ salt_)};
}

AnnouncerPool::Ranked AnnouncerPool::rank_of(const std::string& addr, const Candidate& best) const {
  return {standing(history_, listed_before_, cycle_, addr, best.key), mixed(std::hash<std::string>{}(addr) ^ salt_)};
}

std::size_t AnnouncerPool::room(const std::string& addr) const {
  auto it = listed_at_.find(addr);
  const std::size_t listed = it == listed_at_.end() ? 0 : it->second;
  // Example: per_address 8 with 3 listed gives room 5. With more than 8 listed it clamps at 0
  // instead of wrapping.
  return limits_.per_address - std::min(limits_.per_address, listed);
}

void AnnouncerPool::rerank(const std::string& addr, Heard& h) {
  // by_rank_ is keyed by rank, so the old entry must be erased before the rank changes, or a stale
  // pair would stay behind.
  by_rank_.erase({h.rank, addr});
  h.rank = rank_of(addr, h.ids.front());
  by_rank_.insert({h.rank, addr});
}

void AnnouncerPool::offer(Candidate c) {
  c.heard = true;
  c.listed = false;
  // A listed PC heard again only refreshes its announcement and is marked heard; it never takes a
  // place among the heard addresses.
  for (Candidate& l : listed_)
    if (l.key == c.key && l.addr == c.addr && l.announce.id == c.announce.id) {
      l.announce = std::move(c.announce);
      l.heard = true;
      return;
    }
  // An address at its limit gets no new id probed: a flood of ids from one
  // host costs a few probes at most.
  const std::size_t ids_room = room(c.addr);
  // A size of 0 takes on no announcers at all.
  if (limits_.size == 0 || ids_room == 0) return;
  const std::string addr = c.addr;
  auto it = heard_.find(addr);
  if (it == heard_.end()) {
    if (heard_.size() >= limits_.addresses) {
      // Too many addresses for one cycle: the one of lowest rank goes.
      if (by_rank_.empty()) return;
      const auto worst = std::prev(by_rank_.end());
      // A newcomer replaces the worst address only when it ranks strictly better; on a tie the
      // incumbent stays.
      if (!(rank_of(addr, c) < worst->first)) return;
      heard_.erase(worst->second);
      by_rank_.erase(worst);
    }
    it = heard_.emplace(addr, Heard{}).first;
    it->second.ids.push_back(std::move(c));
    rerank(addr, it->second);
    // Past a cycle's worth of addresses no second id is ever taken on.
    if (heard_.size() == limits_.size)
      for (auto& [a, h] : heard_) h.ids.resize(1);
    return;
  }
  std::vector<Candidate>& ids = it->second.ids;
  auto same = std::find_if(ids.begin(), ids.end(),
                           [&](const Candidate& x) { return x.key == c.key && x.announce.id == c.announce.id; });
  if (same != ids.end()) {
    same->announce = std::move(c.announce);
  } else {
    // ids stays sorted best first, and when it is full a new id replaces the last only if it ranks
    // better.
    const std::size_t keep = heard_.size() >= limits_.size ? 1 : ids_room;
    const auto better = [&](const Candidate& a, const Candidate& b) { return rank_at_address(a) < rank_at_address(b); };
    if (ids.size() < keep) {
      ids.insert(std::upper_bound(ids.begin(), ids.end(), c, better), std::move(c));
    } else if (better(c, ids.back())) {
      ids.pop_back();
      ids.insert(std::upper_bound(ids.begin(), ids.end(), c, better), std::move(c));
    }
  }
  // Heard again: its run (and so its rank) may have changed.
  rerank(addr, it->second);
}

std::vector<Candidate> AnnouncerPool::take() {
  // Addresses of one class (unanswered alike, heard alike) take turns by
  // the cycle their runs began: a turn of every run, newest first, before
  // the next turn of any.
  std::map<std::tuple<std::uint64_t, int, std::uint64_t>, std::vector<std::pair<std::uint64_t, Heard*>>> runs;
  for (auto& [addr, h] : heard_) {
    const Standing& s = h.rank.standing;
    runs[{s.unanswered, s.heard, s.newest}].emplace_back(h.rank.draw, &h);
  }
  struct Entry {
    // The id index leads, so every address's first id comes before any second id. Then class,
    // turn, newest run and draw follow. Example: run A (newest) holds two addresses and run B one,
    // all of one class: order A's first, B's first, then A's second.
    std::tuple<std::size_t, std::uint64_t, int, std::size_t, std::uint64_t, std::uint64_t> rank;
    Candidate* c;
  };
  std::vector<Entry> ranked;
  for (auto& [run, members] : runs) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t turn = 0; turn < members.size(); ++turn) {
      Heard& h = *members[turn].second;
      const Standing& s = h.rank.standing;
      for (std::size_t i = 0; i < h.ids.size(); ++i)
        ranked.push_back({{i, s.unanswered, s.heard, turn, s.newest, h.rank.draw}, &h.ids[i]});
    }
  }
  const std::size_t n = std::min(limits_.size, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  std::vector<Candidate> out;
  out.reserve(listed_.size() + n);
  // Listed and chosen alternate: listed L1, L2, L3 and chosen C1 give L1, C1, L2, L3.
  for (std::size_t i = 0; i < std::max(listed_.size(), n); ++i) {
    if (i < listed_.size()) out.push_back(std::move(listed_[i]));
    if (i < n) out.push_back(std::move(*ranked[i].c));
  }
  // The candidates have been moved out, so the pool is emptied and cannot be taken twice.
  listed_.clear();
  heard_.clear();
  by_rank_.clear();
  return out;
}

std::vector<Candidate> AnnouncerPool::heard() {
  std::vector<Candidate> out;
  for (auto& [addr, h] : heard_)
    for (Candidate& c : h.ids) out.push_back(std::move(c));
  // Listed PCs not heard this cycle are left out; those that were heard go on to the next pool as
  // offers.
  for (Candidate& l : listed_)
    if (l.heard) out.push_back(std::move(l));
  listed_.clear();
  heard_.clear();
  by_rank_.clear();
  return out;
}

// ------------------------------------------------------------ the list

bool admit(std::vector<ListedPc>& list, const LanDevice& d, const ListLimits& limits, const Outranks& outranks,
           std::chrono::steady_clock::time_point now) {
  const auto at_address = [&](const ListedPc& l) { return l.device.addr == d.addr; };
  // A full address is refused outright; no entry there is ever displaced.
  if (count_staying(list, {}, at_address) >= limits.per_address) return false;
  const std::string name = name_key(d.name);
  const std::function<bool(const ListedPc&)> limits_by[] = {
      [&](const ListedPc& l) { return l.device.id == d.id; },
      [&](const ListedPc& l) { return name_key(l.device.name) == name; },
      [](const ListedPc&) { return true; },
  };
  // The caps line up with limits_by: id, name, whole list.
  const std::size_t caps[] = {limits.sharing, limits.sharing, limits.max};
  std::vector<std::size_t> leaving;
  for (std::size_t k = 0; k < 3; ++k) {
    // Entries already chosen to leave are left out of the count. If a newcomer displaces the last
    // entry with its id, a full list then counts 63 of 64 and loses no second entry.
    if (count_staying(list, leaving, limits_by[k]) < caps[k]) continue;
    // The last place under this limit, to a newcomer of higher standing.
    std::size_t last = list.size();
    for (std::size_t i = list.size(); i-- > 0;)
      if (limits_by[k](list[i]) && std::find(leaving.begin(), leaving.end(), i) == leaving.end()) {
        last = i;
        break;
      }
    // If any full limit's last holder is not outranked, the newcomer is refused and nothing is
    // removed.
    if (last == list.size() || !outranks(list[last].device)) return false;
    leaving.push_back(last);
  }
  // Erasing from the highest index down keeps the remaining indices valid.
  std::sort(leaving.rbegin(), leaving.rend());
  for (std::size_t i : leaving) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  // Appended at the end with a fresh time and no failures, so the newest entry is the last place
  // of every limit it falls under.
  list.push_back({d, now, 0});
  return true;
}

bool reannounce(std::vector<ListedPc>& list, std::size_t at, const LanDevice& d, const ListLimits& limits,
                const Outranks& outranks, std::chrono::steady_clock::time_point now) {
  ListedPc& entry = list[at];
  const std::string name = name_key(d.name);
  std::size_t sharing = 0;
  // Counts other entries that share the new name's key, leaving out the entry's own.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (i != at && name_key(list[i].device.name) == name) ++sharing;
  if (name == name_key(entry.device.name) || sharing < limits.sharing) {
    entry.device = d;
    return true;
  }
  // An entry whose new name has no room loses its place. If it is admitted again, it goes to the
  // back with a reset time.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  return admit(list, d, limits, outranks, now);
}

}  // namespace zelto::lan
