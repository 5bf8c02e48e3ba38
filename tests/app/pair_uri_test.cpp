// The pairing link printed for test set-ups.
#include "app/pair_uri.hpp"

#include <boost/asio/io_context.hpp>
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

// A link expires: a new one is printed before it does, each with a fresh
// token, until the engine is gone.
TEST(PairUri, ANewLinkIsPrintedBeforeTheLastExpires) {
  net::io_context io;
  int issued = 0;
  StderrCapture err;
  keep_printing_pair_uri(io.get_executor(), [&] {
    ++issued;
    return issued <= 3 ? "zelto://pair?t=" + std::to_string(issued) : std::string();
  }, std::chrono::milliseconds(5));
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped()) << "the loop ends when no link can be made";
  EXPECT_EQ(issued, 4);
  EXPECT_EQ(err.text(), "[pair] uri zelto://pair?t=1\n[pair] uri zelto://pair?t=2\n[pair] uri zelto://pair?t=3\n");
}
