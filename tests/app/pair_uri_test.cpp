// The pairing link printed for test set-ups.
#include "app/pair_uri.hpp"

#include <gtest/gtest.h>

#include "tests/unit/program/stderr_capture.hpp"

using namespace zelto;
using namespace zelto::app;
using zelto::program::testing::StderrCapture;

TEST(PairUri, PrintedOnStandardErrorOnlyWhenAsked) {
  for (auto [env, printed] : {std::pair<std::map<std::string, std::string>, bool>{{}, false},
                              {{{"ZORVIK_PRINT_PAIR_URI", ""}}, true},
                              {{{"ZORVIK_PRINT_PAIR_URI", "yes"}}, true}}) {
    int issued = 0;
    StderrCapture err;
    print_pair_uri_if_asked(program::env_table(env), [&] {
      ++issued;
      return std::string("zelto://pair?t=secret");
    });
    EXPECT_EQ(err.text(), printed ? "[pair] uri zelto://pair?t=secret\n" : "");
    EXPECT_EQ(issued, printed ? 1 : 0) << "no token is issued unless asked";
  }
}
