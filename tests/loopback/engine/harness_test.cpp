// The test harness itself: waits for diagnostic lines consume what they match.
#include <gtest/gtest.h>

#include "tests/support/engine_harness.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

TEST(EngineHarness, EachDiagnosticLineSatisfiesOneWaitOnly) {
  EngineHarness h;
  const std::size_t before = h.diagnostics().size();
  h.engine->diag("[engine] 127.0.0.1:1: bad nonce");
  h.engine->diag("[engine] 127.0.0.1:2: missing id");
  EXPECT_TRUE(h.wait_diagnostic(": bad nonce"));
  // Already matched: a second case expecting the same text needs a line of its own.
  EXPECT_FALSE(h.wait_diagnostic(": bad nonce", 50ms));
  EXPECT_TRUE(h.wait_diagnostic(": missing id"));
  h.engine->diag("[engine] 127.0.0.1:3: bad nonce");
  EXPECT_TRUE(h.wait_diagnostic(": bad nonce"));

  // A line skipped on the way to a later match is passed for good.
  h.engine->diag("[engine] 127.0.0.1:4: first");
  h.engine->diag("[engine] 127.0.0.1:5: second");
  EXPECT_TRUE(h.wait_diagnostic(": second"));
  EXPECT_FALSE(h.wait_diagnostic(": first", 50ms));

  // Every line stays visible to diagnostics().
  EXPECT_EQ(h.diagnostics().size(), before + 5);
}
