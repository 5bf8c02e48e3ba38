// When pairing requests bring the window back and reach the log, on a clock
// the test moves.
#include "app/pair_prompts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::app {
namespace {

using namespace std::chrono_literals;
using time_point = PairPrompts::time_point;

const time_point T0{};

// Which of the requests, at these offsets, bring the window back.
std::vector<bool> shows(PairPrompts& p, const PairPromptLimits& limits, std::vector<std::chrono::seconds> at) {
  std::vector<bool> out;
  for (auto s : at) out.push_back(p.request(T0 + s, limits).show);
  return out;
}

TEST(PairPrompts, TheWindowComesBackForAFewRequestsOnly) {
  const PairPromptLimits limits;  // 5 s apart, 3 times, a rest of 60 s
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> at;
    std::vector<bool> shown;
  } cases[] = {
      {"a flood every second", {0s, 1s, 2s, 5s, 6s, 10s, 15s, 20s, 25s, 30s},
       {true, false, false, true, false, true, false, false, false, false}},
      {"requests far apart within the rest", {0s, 50s, 100s, 150s}, {true, true, true, false}},
      {"a rest gives the few back", {0s, 5s, 10s, 15s, 75s, 76s, 80s}, {true, true, true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairPrompts p;
    EXPECT_EQ(shows(p, limits, c.at), c.shown);
  }
}

TEST(PairPrompts, AnAnswerOfTheUserGivesTheFewBack) {
  const PairPromptLimits limits;
  PairPrompts p;
  EXPECT_EQ(shows(p, limits, {0s, 5s, 10s, 15s, 20s}), (std::vector<bool>{true, true, true, false, false}));
  p.answered();
  // Still at most once per period.
  EXPECT_EQ(shows(p, limits, {21s, 25s, 30s, 35s, 40s}), (std::vector<bool>{true, false, true, true, false}));
}

TEST(PairPrompts, AFewRequestLinesPerPeriodAndOneCountAtItsEnd) {
  const PairPromptLimits limits;  // 3 lines a minute
  PairPrompts p;
  std::vector<bool> logged;
  std::vector<time_point> reports;
  for (int s = 0; s < 30; ++s) {
    PairPrompts::Step step = p.request(T0 + std::chrono::seconds(s), limits);
    logged.push_back(step.log);
    if (step.report_at) reports.push_back(*step.report_at);
  }
  std::vector<bool> expected(30, false);
  expected[0] = expected[1] = expected[2] = true;
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(reports, (std::vector<time_point>{T0 + 60s}));  // one report arranged, at the period's end
  EXPECT_EQ(p.due(), 27u);
  EXPECT_EQ(p.due(), 0u);

  // The next period logs its first few again and arranges its own report.
  EXPECT_TRUE(p.request(T0 + 61s, limits).log);
  EXPECT_TRUE(p.request(T0 + 62s, limits).log);
  EXPECT_TRUE(p.request(T0 + 63s, limits).log);
  PairPrompts::Step over = p.request(T0 + 64s, limits);
  EXPECT_FALSE(over.log);
  EXPECT_EQ(over.report_at, std::optional<time_point>(T0 + 121s));
  EXPECT_FALSE(p.request(T0 + 65s, limits).report_at);
  EXPECT_EQ(p.due(), 2u);
}

// A pairing's failure has a line when its request had one, once; a failure
// of no request (a QR pairing) always has one.
TEST(PairPrompts, AFailureHasALineOnlyWhenItsRequestHadOne) {
  PairPrompts p;
  p.logged(1);
  p.logged(2);
  EXPECT_TRUE(p.failure_logged(1));
  EXPECT_FALSE(p.failure_logged(1)) << "a second end of the same request";
  EXPECT_FALSE(p.failure_logged(3)) << "a request counted, not logged";
  EXPECT_TRUE(p.failure_logged(std::nullopt));
  EXPECT_TRUE(p.failure_logged(2));
}

}  // namespace
}  // namespace zelto::app
