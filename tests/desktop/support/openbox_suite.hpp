#pragma once
// A test suite whose tests all run under one openbox: started before the
// suite's first test and ended after its last one.
#include <memory>

#include <gtest/gtest.h>

#include "tests/desktop/support/x_recorder.hpp"

namespace zelto::test {

class OpenboxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wm_ = std::make_unique<Openbox>(); }
  static void TearDownTestSuite() { wm_.reset(); }

 private:
  static inline std::unique_ptr<Openbox> wm_;
};

}  // namespace zelto::test
