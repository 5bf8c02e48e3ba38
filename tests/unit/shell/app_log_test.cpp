// app.log lines, their echo on standard error, and the diagnostics report.
#include "core/shell/app_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/util/error.hpp"
#include "tests/unit/shell/shell_fixture.hpp"

using namespace zelto;
using namespace zelto::shell;
using zelto::shell::testing::StderrCapture;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

TEST(AppLog, LineIsUnixSecondsBlankMessageAndTheEchoIsTheMessageAlone) {
  struct Case {
    std::int64_t clock_ms;
    const char* prefix;
  } cases[] = {
      {1'700'000'123'999, "1700000123 "},
      {0, "0 "},
      {-5'000, "0 "},  // a clock set before 1970
  };
  // Each case prefixes lines with the clock in whole seconds. 1,700,000,123,999 ms gives
  // 1700000123, with the fraction dropped rather than rounded, and -5,000 ms is written as 0.
  // Standard error gets the message alone.
  for (const auto& c : cases) {
    // A fresh TempDir per case, so each app.log holds just these two lines.
    TempDir tmp;
    rt::FakeWallClock clock(c.clock_ms);
    StderrCapture err;
    app_log_in(tmp.path(), "[app] engine started, port 53317", clock);
    // Non-ASCII text is written and echoed byte for byte.
    app_log_in(tmp.path(), "[pair] paired 手机 (ab12)", clock);
    EXPECT_EQ(read_file(tmp / "app.log"), std::string(c.prefix) + "[app] engine started, port 53317\n" + c.prefix +
                                              "[pair] paired 手机 (ab12)\n");
    EXPECT_EQ(err.text(), "[app] engine started, port 53317\n[pair] paired 手机 (ab12)\n");
  }
}

TEST(AppLog, ALogThatCannotBeWrittenStillEchoes) {
  TempDir tmp;
  write_file(tmp / "file", "");
  rt::RealWallClock clock;
  StderrCapture err;
  app_log_in(tmp / "file", "[send] lost", clock);             // a file where the folder must be
  app_log_in(tmp / "no" / "such", "[send] also lost", clock);  // a folder that does not exist
  EXPECT_EQ(err.text(), "[send] lost\n[send] also lost\n");
  // The failed write creates no missing folders along the way.
  EXPECT_FALSE(fs::exists(tmp / "no"));
}

TEST(AppLog, ConcurrentLinesAreNeitherLostNorMixed) {
  TempDir tmp;
  rt::RealWallClock clock;
  StderrCapture err;
  std::vector<std::thread> threads;
  // 8 threads of 200 lines make 1,600. Each line carries 100 x's, so two writes run together would
  // fail the pattern below, and a lost one would lower the count.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        app_log_in(tmp.path(), "[test] thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x'),
                   clock);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(tmp / "app.log"));
  std::regex shape(R"(\d+ \[test\] thread \d line \d+x{100})");
  int lines = 0;
  // ASSERT stops at the first bad line and prints it.
  for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(lines, 1600);
}

TEST(AppLog, ProcessFormWritesIntoTheDataDirectory) {
  TempDir tmp;
  ::setenv("ZORVIK_DATA", tmp.path().c_str(), 1);
  {
    StderrCapture err;
    // The process form takes its folder from the environment variable set above and uses the real
    // clock, so the prefix is only matched as ten digits.
    app_log("[app] hello");
    EXPECT_EQ(err.text(), "[app] hello\n");
  }
  std::string text = read_file(tmp / "app.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{10} \[app\] hello\n)"))) << text;
  // The report is a fixed first line, the log's path and a blank line, followed by the log text
  // itself.
  std::string report = diagnostics_text();
  EXPECT_EQ(report, "Zelto 0.6.14 · linux\nlog: " + (tmp / "app.log").string() + "\n\n" + text);
  ::unsetenv("ZORVIK_DATA");
}

TEST(Diagnostics, ReportCarriesTheLast65536BytesOfTheLog) {
  TempDir tmp;
  std::string log;
  // Lines are added until the text reaches 100,000 bytes, then it is cut to exactly that, which
  // breaks the last line. The report keeps bytes 34,464 to 99,999 (100,000 − 65,536) without
  // moving the cut to a line start.
  for (int i = 0; log.size() < 100'000; ++i) log += std::to_string(1700000000 + i) + " [app] line " + std::to_string(i) + "\n";
  log.resize(100'000);
  write_file(tmp / "app.log", log);
  std::string header = "Zelto 0.6.14 · linux\nlog: " + (tmp / "app.log").string() + "\n\n";
  std::string report = diagnostics_text_in(tmp.path());
  ASSERT_TRUE(report.starts_with(header));
  EXPECT_EQ(report.substr(header.size()), log.substr(100'000 - 65'536));
  EXPECT_EQ(report.size() - header.size(), 65'536u);

  // A log shorter than the limit, or exactly 65,536 bytes long, comes back whole.
  write_file(tmp / "app.log", "1 short\n");
  EXPECT_EQ(diagnostics_text_in(tmp.path()), header + "1 short\n");
  write_file(tmp / "app.log", std::string(65'536, 'a'));
  EXPECT_EQ(diagnostics_text_in(tmp.path()), header + std::string(65'536, 'a'));
}

TEST(Diagnostics, ACutInsideACharacterAndInvalidBytesBecomeReplacementCharacters) {
  TempDir tmp;
  // "中" is E4 B8 AD; the cut leaves its last byte at the start of the tail.
  std::string log = std::string(100'000 - 65'536 - 2, 'a') + "中" + std::string(65'535 - 1, 'b');
  log += "\xff";
  ASSERT_EQ(log.size(), 100'000u);
  write_file(tmp / "app.log", log);
  std::string report = diagnostics_text_in(tmp.path());
  std::string tail = report.substr(report.find("\n\n") + 2);
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + std::string(65'534, 'b') + "\xEF\xBF\xBD");
}

TEST(Diagnostics, NoLogYetIsAnError) {
  TempDir tmp;
  try {
    // With no app.log in the folder, the call throws an Error whose text carries the operating
    // system's message and code.
    diagnostics_text_in(tmp.path());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "读取日志失败：No such file or directory (os error 2)");
  }
}
