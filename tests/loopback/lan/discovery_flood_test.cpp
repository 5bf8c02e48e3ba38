// A real PC starting during a flood of addresses whose engines stall on the
// probe (8 to 1,000 addresses, the same ones every cycle or fresh ones each
// cycle, one id each or many) is listed by the end of the cycle after the
// one under way when it starts; one listed before a flood of any kind keeps
// its place. The floods are in discovery_flood.hpp.
#include <gtest/gtest.h>

#include "tests/loopback/lan/discovery_flood.hpp"

using namespace zelto;
using namespace zelto::lan::testing;
using namespace std::chrono_literals;

TEST(LanDiscoveryFlood, ARealPcIsListedAmongStallingAddressesByTheEndOfTheCycleAfterItStarts) {
  const FloodShape shapes[] = {
      {8, 1, false, Fakes::stall},
      {64, 8, false, Fakes::stall},
      {200, 1, false, Fakes::stall},
      {200, 1, true, Fakes::stall},
      {1000, 1, false, Fakes::stall},
      {1000, 1, true, Fakes::stall},
      {1000, 4, false, Fakes::stall},
  };
  for (const FloodShape& shape : shapes) {
    SCOPED_TRACE(describe(shape));
    expect_listed_within_the_bound(shape);
  }
}

// The real PC is listed before the flood starts; then, in every report of
// the next cycles, it is still there, at its own address.
TEST(LanDiscoveryFlood, APcListedBeforeTheFloodKeepsItsPlace) {
  const FloodShape shapes[] = {
      {1000, 1, false, Fakes::stall},
      {1000, 1, false, Fakes::answer_as_real},
      {200, 1, false, Fakes::answer_as_themselves},
      {1000, 1, true, Fakes::answer_as_themselves},
  };
  for (const FloodShape& shape : shapes) {
    SCOPED_TRACE(describe(shape));
    FloodedLoop loop(shape);
    loop.start_real_pc();
    ASSERT_TRUE(loop.reports.wait_for(real_at_home, 30000ms));
    const std::size_t reported = loop.reports.count();
    loop.start_flood();
    const std::uint64_t from = loop.reports.cycles_ended();
    ASSERT_TRUE(loop.reports.wait_cycles(from + 6));
    std::lock_guard lock(loop.reports.m);
    ASSERT_GT(loop.reports.got.size(), reported);
    for (std::size_t i = reported; i < loop.reports.got.size(); ++i) {
      const json::Value& devices = loop.reports.got[i]["devices"];
      EXPECT_TRUE(real_at_home(devices)) << "report " << i << ": " << devices.dump();
      expect_within_limits(devices);
    }
    // The answering floods filled what they may.
    if (shape.fakes != Fakes::stall) {
      EXPECT_GT(loop.reports.got.back()["devices"].size(), 1u);
    }
  }
}
