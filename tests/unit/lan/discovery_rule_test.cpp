// The rule by which discovery chooses whom to probe (the pool's order) and
// whom to list (admission to a full list), as tables of situations that
// floods of announcers have produced.
#include "core/lan/discovery_rule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelto::lan {
namespace {

// ------------------------------------------------------------ probe order

// One address as a cycle hears it: the cycles of this loop in which it was
// heard, the cycle a probe of it last went unanswered (0: never), its ids
// and, for each id, the cycle a probe of that id last went unanswered.
struct Heard {
  std::string addr;
  std::vector<std::uint64_t> heard_in;
  std::uint64_t unanswered = 0;
  std::vector<std::string> ids = {"pc"};
  std::map<std::string, std::uint64_t> ids_unanswered = {};
};

struct Situation {
  std::vector<Heard> heard;
  std::vector<LanDevice> listed = {};
  std::vector<std::string> listed_before = {};  // "addr/id"
  PoolLimits limits = {};
  // The cycle under way: the last of those it was heard in, by default.
  std::uint64_t cycle = 0;
};

std::vector<Heard> many(const std::string& prefix, int count, std::vector<std::uint64_t> heard_in,
                        std::uint64_t unanswered = 0, int ids = 1) {
  std::vector<Heard> out;
  for (int i = 0; i < count; ++i) {
    Heard h{prefix + std::to_string(i / 250) + "." + std::to_string(i % 250), heard_in, unanswered, {}};
    for (int k = 0; k < ids; ++k) h.ids.push_back("id-" + std::to_string(k));
    out.push_back(std::move(h));
  }
  return out;
}

// The order a cycle probes in ("addr/id", "listed:" before the listed
// PCs), for one draw.
std::vector<std::string> probe_order(const Situation& s, std::uint64_t salt) {
  AnnouncerHistory history;
  for (const Heard& h : s.heard) {
    for (std::uint64_t c : h.heard_in) history.heard(h.addr, c);
    for (const std::string& id : h.ids) {
      auto p = h.ids_unanswered.find(id);
      if (p != h.ids_unanswered.end()) history.unanswered(h.addr, announcer_key(h.addr, id), p->second);
    }
    if (h.unanswered) history.unanswered(h.addr, 0, h.unanswered);
  }
  std::unordered_set<std::uint64_t> before;
  for (const std::string& k : s.listed_before) {
    const auto slash = k.find('/');
    before.insert(announcer_key(k.substr(0, slash), k.substr(slash + 1)));
  }
  std::uint64_t cycle = s.cycle;
  for (const Heard& h : s.heard)
    for (std::uint64_t c : h.heard_in) cycle = std::max(cycle, c);
  AnnouncerPool pool(s.limits, cycle, salt, history, s.listed, before);
  for (const Heard& h : s.heard)
    for (const std::string& id : h.ids) {
      Candidate c;
      c.addr = h.addr;
      c.announce.id = id;
      c.announce.name = "PC";
      c.key = announcer_key(h.addr, id);
      pool.offer(std::move(c));
    }
  std::vector<std::string> out;
  for (const Candidate& c : pool.take()) out.push_back((c.listed ? "listed:" : "") + c.addr + "/" + c.announce.id);
  return out;
}

std::vector<std::string> addresses_of(const std::vector<std::string>& order) {
  std::vector<std::string> out;
  for (const std::string& x : order) out.push_back(x.substr(0, x.find('/')));
  return out;
}

TEST(DiscoveryProbeOrder, AKnownShapeOfFloodNeverGoesBeforeAPcThatKeepsAnnouncing) {
  // R began announcing in cycle 9 and is heard again in 10; it was never
  // probed. Whatever the draw, it is the first address probed.
  const Heard real{"192.168.1.20", {9, 10}};
  struct Case {
    const char* what;
    std::vector<Heard> flood;
    PoolLimits limits = {};
  };
  std::vector<Heard> fresh_each_cycle = many("10.0.", 1000, {10});
  std::vector<Heard> backlog = many("10.1.", 1000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  std::vector<Heard> stalled = many("10.2.", 1000, {5, 6, 7, 8, 9, 10}, 8);
  std::vector<Heard> many_ids = many("10.3.", 64, {3, 4, 5, 6, 7, 8, 9, 10}, 0, 8);
  std::vector<Heard> fresh_and_backlog = many("10.4.", 500, {10});
  for (Heard& h : many("10.5.", 500, {2, 3, 4, 5, 6, 7, 8, 9, 10})) fresh_and_backlog.push_back(h);
  const Case cases[] = {
      {"1,000 fresh addresses heard in this cycle only", fresh_each_cycle},
      {"1,000 addresses announcing since before it, never probed", backlog},
      {"1,000 addresses probed already, their engines stalling", stalled},
      {"64 addresses announcing 8 ids each", many_ids},
      {"500 fresh and 500 older, never probed", fresh_and_backlog},
      {"5,000 fresh addresses, more than a cycle keeps", many("10.6.", 5000, {10})},
      {"a cycle that keeps 16 addresses, among 1,000 older ones", backlog, {64, 8, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int turn = 0; turn < 2; ++turn) {
      Situation s{c.flood, {}, {}, c.limits};
      // Heard before the flood in one half, after it in the other.
      s.heard.insert(turn == 0 ? s.heard.begin() : s.heard.end(), real);
      for (std::uint64_t salt : {1u, 2u, 3u, 77u, 1234u}) {
        const std::vector<std::string> order = probe_order(s, salt);
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), "192.168.1.20/pc") << "salt " << salt;
        EXPECT_LE(order.size(), c.limits.size);
      }
    }
  }
}

// What goes before a PC that keeps announcing, and what goes after it.
TEST(DiscoveryProbeOrder, RankingTable) {
  struct Case {
    const char* what;
    Situation s;
    std::vector<std::string> order;  // the whole order, whatever the draw
  };
  const Case cases[] = {
      {"never unanswered before unanswered, however long ago",
       {{{"10.0.0.1", {1, 2, 3}, 2}, {"10.0.0.2", {3}}, {"10.0.0.3", {1, 2, 3}, 1}}},
       {"10.0.0.2/pc", "10.0.0.3/pc", "10.0.0.1/pc"}},
      {"heard in two cycles before heard in this one only",
       {{{"10.0.0.1", {3}}, {"10.0.0.2", {2, 3}}}},
       {"10.0.0.2/pc", "10.0.0.1/pc"}},
      {"a run goes on over one cycle unheard, not over two",
       {{{"10.0.0.1", {1, 4}}, {"10.0.0.2", {2, 4}}}},
       {"10.0.0.2/pc", "10.0.0.1/pc"}},
      {"listed at the last switch-off goes first, until a probe of it goes unanswered",
       {{{"10.0.0.1", {1, 2}}, {"10.0.0.2", {2}}, {"10.0.0.3", {1, 2}, 1}},
        {},
        {"10.0.0.2/pc", "10.0.0.3/pc"}},
       {"10.0.0.2/pc", "10.0.0.1/pc", "10.0.0.3/pc"}},
      {"newer runs first at each turn",
       {{{"10.0.0.1", {1, 2, 3, 4}}, {"10.0.0.2", {3, 4}}, {"10.0.0.3", {2, 3, 4}}}},
       {"10.0.0.2/pc", "10.0.0.3/pc", "10.0.0.1/pc"}},
      {"one id per address before a second of any; an address's ids never unanswered first, then longest ago",
       {{{"10.0.0.1", {1, 2}, 1, {"a", "b", "c"}, {{"a", 2}, {"c", 1}}}, {"10.0.0.2", {1, 2}, 2, {"d"}, {{"d", 2}}}}},
       {"10.0.0.1/b", "10.0.0.2/d", "10.0.0.1/c", "10.0.0.1/a"}},
      {"a listed PC is probed every cycle, in turn with the chosen ones",
       {{{"10.0.0.1", {2}}, {"10.0.0.2", {1, 2}}},
        {{"10.0.0.9", 1, "l1", "L1", "windows"}, {"10.0.0.8", 1, "l2", "L2", "windows"},
         {"10.0.0.7", 1, "l3", "L3", "windows"}},
        {}},
       {"listed:10.0.0.9/l1", "10.0.0.2/pc", "listed:10.0.0.8/l2", "10.0.0.1/pc", "listed:10.0.0.7/l3"}},
      {"an address with as many ids listed as allowed gets no new id probed",
       {{{"10.0.0.1", {1, 2}, 0, {"new"}}, {"10.0.0.2", {2}}},
        {{"10.0.0.1", 1, "l1", "L1", "windows"}, {"10.0.0.1", 1, "l2", "L2", "windows"}},
        {},
        {64, 2, 1024}},
       {"listed:10.0.0.1/l1", "10.0.0.2/pc", "listed:10.0.0.1/l2"}},
      {"at most `size` besides the listed",
       {{{"10.0.0.1", {2}}, {"10.0.0.2", {1, 2}}, {"10.0.0.3", {1, 2}, 1}}, {}, {}, {2, 8, 1024}},
       {"10.0.0.2/pc", "10.0.0.1/pc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint64_t salt : {1u, 5u, 99u, 4242u}) EXPECT_EQ(probe_order(c.s, salt), c.order) << "salt " << salt;
  }
}

// Addresses whose runs began in the same cycle take turns with those of
// every other cycle: one of each, newest first, before a second of any.
TEST(DiscoveryProbeOrder, RunsOfOneCycleTakeTurnsWithTheOthers) {
  Situation s;
  std::map<std::string, char> run_of;
  auto add = [&](char run, int count, std::vector<std::uint64_t> heard_in) {
    for (int i = 0; i < count; ++i) {
      const std::string addr = std::string("10.0.") + run + "." + std::to_string(i);
      s.heard.push_back({addr, heard_in});
      run_of[addr] = run;
    }
  };
  add('1', 4, {1, 2, 3, 4, 5, 6});  // the oldest
  add('3', 3, {3, 4, 5, 6});
  add('5', 1, {5, 6});  // the newest, alone
  add('6', 5, {6});     // heard in this cycle only: after every turn of the others
  for (std::uint64_t salt : {1u, 2u, 3u}) {
    std::string runs;
    for (const std::string& a : addresses_of(probe_order(s, salt))) runs += run_of.at(a);
    EXPECT_EQ(runs, "531" "31" "31" "1" "66666") << "salt " << salt;
  }
}

// The same situation gives the same order for one draw, and the order
// among equals changes with the draw.
TEST(DiscoveryProbeOrder, EqualsAreOrderedByADrawEachCycle) {
  const Situation s{many("10.0.", 20, {3})};
  EXPECT_EQ(probe_order(s, 7), probe_order(s, 7));
  std::set<std::vector<std::string>> orders;
  for (std::uint64_t salt = 1; salt <= 8; ++salt) orders.insert(probe_order(s, salt));
  EXPECT_GT(orders.size(), 4u);
}

TEST(DiscoveryHistory, RunsAndForgetting) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> heard_in;
    bool returning;
    std::uint64_t run_first;
  };
  const Case cases[] = {
      {"never heard", {}, false, 0},
      {"heard once", {4}, false, 4},
      {"heard twice in one cycle", {4, 4}, false, 4},
      {"heard in two cycles in a row", {4, 5}, true, 4},
      {"one cycle unheard between", {4, 6}, true, 4},
      {"two cycles unheard between: a new run", {4, 7}, false, 7},
      {"a new run that goes on", {1, 2, 7, 8}, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncerHistory h;
    for (std::uint64_t cycle : c.heard_in) h.heard("10.0.0.1", cycle);
    const std::uint64_t now = c.heard_in.empty() ? 1 : c.heard_in.back();
    EXPECT_EQ(h.address("10.0.0.1").returning(now), c.returning);
    // A run that has ended is no run to stand on.
    EXPECT_EQ(h.address("10.0.0.1").returning(now + 2), c.returning);
    EXPECT_FALSE(h.address("10.0.0.1").returning(now + 3));
    EXPECT_EQ(h.address("10.0.0.1").run_first, c.run_first);
  }
  // Past its limit the history forgets what it heard longest ago, never
  // what it heard last.
  AnnouncerHistory h;
  h.heard("192.168.1.20", 1);
  h.heard("192.168.1.20", 2);
  auto address = [](std::size_t i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  };
  const std::size_t count = AnnouncerHistory::LIMIT + 10;
  for (std::size_t i = 0; i < count; ++i) h.heard(address(i), i < AnnouncerHistory::LIMIT / 2 ? 1 : 3);
  EXPECT_EQ(h.address(address(0)).run_last, 0u);
  EXPECT_TRUE(h.address("192.168.1.20").returning(3));
  EXPECT_EQ(h.address(address(count - 1)).run_last, 3u);
}

// ------------------------------------------------------------ the list

LanDevice pc(const std::string& addr, const std::string& id, const std::string& name) {
  return {addr, 53317, id, name, "windows"};
}

// A list whose entries stand as given (lower is better), and a newcomer.
struct Standings {
  std::map<std::string, int> of;  // by address
  Outranks newcomer(int mine) const {
    return [this, mine](const LanDevice& holder) { return mine < of.at(holder.addr); };
  }
};

std::vector<ListedPc> list_of(const std::vector<std::pair<LanDevice, int>>& entries, Standings& standings) {
  std::vector<ListedPc> out;
  for (const auto& [d, standing] : entries) {
    out.push_back({d, {}, 0});
    standings.of[d.addr] = standing;
  }
  return out;
}

std::vector<std::string> addrs(const std::vector<ListedPc>& list) {
  std::vector<std::string> out;
  for (const ListedPc& l : list) out.push_back(l.device.addr);
  return out;
}

TEST(DiscoveryList, AdmissionTable) {
  const ListLimits limits{2, 2, 4};
  struct Case {
    const char* what;
    std::vector<std::pair<LanDevice, int>> list;
    LanDevice newcomer;
    int standing;
    bool admitted;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"room everywhere: appended, whatever its standing", {{pc("a", "1", "A"), 1}}, pc("b", "2", "B"), 9, true,
       {"a", "b"}},
      {"its address full: refused, whatever its standing",
       {{pc("a", "1", "A"), 5}, {pc("a", "2", "B"), 5}},
       pc("a", "3", "C"),
       1,
       false,
       {"a", "a"}},
      {"the list full: the entry admitted last makes room for a higher standing; the others keep their places",
       {{pc("a", "1", "A"), 9}, {pc("b", "2", "B"), 9}, {pc("c", "3", "C"), 9}, {pc("d", "4", "D"), 3}},
       pc("e", "5", "E"),
       2,
       true,
       {"a", "b", "c", "e"}},
      {"the list full, its last entry of equal standing: refused",
       {{pc("a", "1", "A"), 1}, {pc("b", "2", "B"), 1}, {pc("c", "3", "C"), 1}, {pc("d", "4", "D"), 2}},
       pc("e", "5", "E"),
       2,
       false,
       {"a", "b", "c", "d"}},
      {"the list full, its last entry of higher standing: refused, though entries listed earlier stand lower",
       {{pc("a", "1", "A"), 9}, {pc("b", "2", "B"), 9}, {pc("c", "3", "C"), 9}, {pc("d", "4", "D"), 1}},
       pc("e", "5", "E"),
       2,
       false,
       {"a", "b", "c", "d"}},
      {"its id shared to the limit: the last of that id makes room, not the list's last",
       {{pc("a", "X", "A"), 3}, {pc("b", "X", "B"), 3}, {pc("c", "3", "C"), 3}},
       pc("e", "X", "E"),
       2,
       true,
       {"a", "c", "e"}},
      {"its name shared to the limit, written otherwise: the last of that name makes room",
       {{pc("a", "1", "Genuine PC"), 3}, {pc("b", "2", "genuine\u200bpc "), 3}, {pc("c", "3", "C"), 3}},
       pc("e", "5", "GENUINE PC"),
       2,
       true,
       {"a", "c", "e"}},
      {"its id and its name at the limit in other entries: the last of each makes room",
       {{pc("a", "X", "A"), 3}, {pc("b", "X", "B"), 3}, {pc("c", "3", "N"), 3}, {pc("d", "4", "N"), 3}},
       pc("e", "X", "N"),
       2,
       true,
       {"a", "c", "e"}},
      {"its id's last place to be had, its name's not: refused, and nobody leaves",
       {{pc("a", "X", "A"), 3}, {pc("b", "X", "B"), 3}, {pc("c", "3", "N"), 3}, {pc("d", "4", "N"), 1}},
       pc("e", "X", "N"),
       2,
       false,
       {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Standings standings;
    std::vector<ListedPc> list = list_of(c.list, standings);
    EXPECT_EQ(admit(list, c.newcomer, limits, standings.newcomer(c.standing), {}), c.admitted);
    EXPECT_EQ(addrs(list), c.after);
  }
}

// Answering fakes of a real PC's id and name, and answering PCs of their
// own, cycle after cycle, in the order a cycle ranks them. Standing here is
// what it is in discovery: the run that began last stands highest. Listed
// before them, the real PC keeps its place; begun after them, it takes the
// last place of its id, however full the list, and keeps that too.
TEST(DiscoveryList, APcListedFirstKeepsItsPlaceAndOneBegunLastGetsInAndStays) {
  const ListLimits limits{8, 4, 64};
  const LanDevice real = pc("192.168.1.20", "real-id", "Genuine PC");
  auto at = [](const char* net, int i) { return net + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  auto fake = [&](int i) { return pc(at("10.0.", i), "real-id", "Genuine PC"); };
  auto other = [&](int i) { return pc(at("10.1.", i), "f" + std::to_string(i), "F" + std::to_string(i)); };
  auto listed = [&](const std::vector<ListedPc>& list) {
    return std::any_of(list.begin(), list.end(), [&](const ListedPc& l) { return l.device == real; });
  };
  for (int real_first = 0; real_first < 2; ++real_first) {
    SCOPED_TRACE(real_first ? "the real PC listed before the fakes began" : "the real PC begun after the fakes");
    Standings began;  // minus the cycle each began in: the newest lowest
    std::vector<ListedPc> list;
    if (real_first) {
      began.of[real.addr] = -1;
      ASSERT_TRUE(admit(list, real, limits, began.newcomer(-1), {}));
    }
    for (int i = 0; i < 1000; ++i) began.of[fake(i).addr] = began.of[other(i).addr] = -2;
    if (!real_first) began.of[real.addr] = -5;
    for (int cycle = 3; cycle <= 12; ++cycle) {
      // Ranked first in its cycle, it comes before the fakes of that cycle.
      if (!real_first && cycle >= 5 && !listed(list)) {
        EXPECT_TRUE(admit(list, real, limits, began.newcomer(-5), {}));
      }
      for (int i = 0; i < 1000; ++i) {
        admit(list, fake(i), limits, began.newcomer(-2), {});
        admit(list, other(i), limits, began.newcomer(-2), {});
      }
      EXPECT_EQ(listed(list), real_first || cycle >= 5) << "cycle " << cycle;
      EXPECT_EQ(list.size(), 64u);
      std::size_t sharing = 0;
      for (const ListedPc& l : list) sharing += l.device.id == "real-id";
      EXPECT_EQ(sharing, 4u);
    }
  }
}

TEST(DiscoveryList, ANewNameThatWouldBreakItsLimitIsAdmittedAfresh) {
  const ListLimits limits{8, 2, 4};
  struct Case {
    const char* what;
    std::string new_name;
    int standing;
    std::vector<std::string> after;  // addresses in list order
    std::string name_at_c;           // the name listed at c, "" when c is gone
  };
  const Case cases[] = {
      {"the same name written otherwise: in place", "c name", 9, {"a", "b", "c", "d"}, "c name"},
      {"a name with room: in place", "Fresh", 9, {"a", "b", "c", "d"}, "Fresh"},
      {"a name at its limit, standing higher than its last: it takes that place", "N", 1, {"a", "d", "c"}, "N"},
      {"a name at its limit, standing no higher: it leaves", "N", 2, {"a", "b", "d"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Standings standings;
    std::vector<ListedPc> list = list_of(
        {{pc("a", "1", "N"), 2}, {pc("b", "2", "N"), 2}, {pc("c", "3", "C Name"), c.standing}, {pc("d", "4", "D"), 2}},
        standings);
    EXPECT_EQ(reannounce(list, 2, pc("c", "3", c.new_name), limits, standings.newcomer(c.standing), {}),
              !c.name_at_c.empty());
    EXPECT_EQ(addrs(list), c.after);
    for (const ListedPc& l : list) {
      if (l.device.addr == "c") {
        EXPECT_EQ(l.device.name, c.name_at_c);
      }
    }
  }
}

TEST(DiscoveryList, NamesAreComparedAsTheyShow) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Desk PC", "desk pc", true},
      {"Desk PC", " Desk\u00a0PC\u3000", true},
      {"Desk PC", "Desk\u200b\u200dPC\ufeff", true},
      {"Desk PC", "De\u00adsk PC\ufe0f", true},
      {"书房电脑", "书房 电脑", true},
      {"Desk PC", "Desk PC 2", false},
      {"书房电脑", "书房电脑2", false},
      {"ÉCOLE", "école", false},  // only ASCII letters are folded
      {"", " ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(name_key(c.a) == name_key(c.b), c.same) << c.a << " | " << c.b;
  EXPECT_EQ(name_key(std::string("a\xff", 2)), name_key("a\xef\xbf\xbd"));
}

}  // namespace
}  // namespace zelto::lan
