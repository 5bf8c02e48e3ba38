// A real PC starting during a flood of addresses whose engines answer the
// probe, as fakes of its id and name or as PCs of their own (64 to 1,000
// addresses, the same ones every cycle or fresh ones each cycle, one id each
// or many), is listed by the end of the cycle after the one under way when
// it starts, though the flood fills the list and the places of its name and
// id, and keeps its place. The floods are in discovery_flood.hpp.
#include <gtest/gtest.h>

#include "tests/loopback/lan/discovery_flood.hpp"

using namespace zelto;
using namespace zelto::lan::testing;

TEST(LanDiscoveryFlood, ARealPcIsListedAmongAnsweringFakesByTheEndOfTheCycleAfterItStarts) {
  const FloodShape shapes[] = {
      {64, 1, false, Fakes::answer_as_real},
      {200, 1, false, Fakes::answer_as_real},
      {1000, 1, false, Fakes::answer_as_real},
      {1000, 1, true, Fakes::answer_as_real},
      {200, 1, false, Fakes::answer_as_themselves},
      {64, 8, false, Fakes::answer_as_themselves},
      {1000, 1, false, Fakes::answer_as_themselves},
      {1000, 1, true, Fakes::answer_as_themselves},
  };
  for (const FloodShape& shape : shapes) {
    SCOPED_TRACE(describe(shape));
    expect_listed_within_the_bound(shape);
  }
}

TEST(LanDiscoveryFlood, AListedPcThatAnswersItsProbesKeepsItsPlaceWhileItsAnnouncementsAreLost) {
  const FloodShape shapes[] = {
      {200, 1, false, Fakes::answer_as_themselves},
      {200, 1, false, Fakes::answer_as_real},
  };
  for (const FloodShape& shape : shapes) {
    SCOPED_TRACE(describe(shape));
    expect_kept_while_unheard(shape);
  }
}
