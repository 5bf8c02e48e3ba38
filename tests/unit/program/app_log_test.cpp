// app.log lines, their echo on standard error, folding and rotation, and the
// diagnostics report.
#include "core/program/app_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/util/error.hpp"
#include "tests/support/fifo_trap.hpp"
#include "tests/unit/program/stderr_capture.hpp"

using namespace zelto;
using namespace zelto::program;
using zelto::program::testing::StderrCapture;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

// The prefix is the clock's milliseconds cut down to whole seconds, so 1'700'000'123'999 ms gives
// 1700000123; a negative clock gives 0 rather than a negative number. The echo on standard error
// carries the message without the seconds prefix.
TEST(AppLog, LineIsUnixSecondsBlankMessageAndTheEchoIsTheMessageAlone) {
  struct Case {
    std::int64_t clock_ms;
    const char* prefix;
  } cases[] = {
      {1'700'000'123'999, "1700000123 "},
      {0, "0 "},
      {-5'000, "0 "},  // a clock set before 1970
  };
  // Each case gets its own folder, so the file holds only this case's two lines. The two messages
  // differ, so neither one is folded into a repeat count.
  for (const auto& c : cases) {
    TempDir tmp;
    rt::FakeWallClock clock(c.clock_ms);
    StderrCapture err;
    app_log_in(tmp.path(), "[app] engine started, port 53317", clock);
    app_log_in(tmp.path(), "[pair] paired 手机 (ab12)", clock);
    EXPECT_EQ(read_file(tmp / "app.log"), std::string(c.prefix) + "[app] engine started, port 53317\n" + c.prefix +
                                              "[pair] paired 手机 (ab12)\n");
    EXPECT_EQ(err.text(), "[app] engine started, port 53317\n[pair] paired 手机 (ab12)\n");
  }
}

namespace {

// Uses stat, so a link reports its target's mode. Masking with 07777 keeps the permission, setuid,
// setgid and sticky bits and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(AppLog, TheFileIsTheUsersAlone) {
  TempDir tmp;
  rt::FakeWallClock clock;
  StderrCapture err;
  app_log_in(tmp.path(), "[app] private", clock);
  // 0600: only the owner may read or write the log.
  EXPECT_EQ(mode_of(tmp / "app.log"), 0600u);
}

namespace {

// A script step for log_after: the second at which a line is written or a flush happens.
struct LogStep {
  std::int64_t at;      // Unix seconds
  const char* message;  // nullptr: a flush
};

// The app.log that the steps leave, written under `limits`.
std::string log_after(const LogLimits& limits, const std::vector<LogStep>& steps) {
  TempDir tmp;
  LogWriter writer(limits);
  rt::FakeWallClock clock;
  for (const LogStep& s : steps) {
    // The fake clock counts milliseconds, so the step's seconds are multiplied by 1000.
    clock.set_unix_millis(s.at * 1000);
    if (s.message) {
      writer.write(tmp.path(), s.message, clock);
    } else {
      writer.flush(clock);
    }
  }
  return read_file(tmp / "app.log");
}

}  // namespace

// With a burst of one line, folding starts at the first repeat: the
// mechanics of the counts.
TEST(AppLog, RepeatsAreFoldedAfterTheFirstOccurrence) {
  using Step = LogStep;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string file;
  };
  // In "repeats then another line", the copies at 100 and 101 are held back. When "[t] b" arrives
  // at 102, the count of 2 is written first, stamped 102, and then b. In the long run, the copies
  // at 10, 59 and 60 make "3 times" at 60, when the first period ends. The copies at 61 and 130
  // make "2 times" at 130, when the next period ends.
  const Case cases[] = {
      {"one line", {{100, "[t] a"}}, "100 [t] a\n"},
      {"repeats then another line",
       {{100, "[t] a"}, {100, "[t] a"}, {101, "[t] a"}, {102, "[t] b"}},
       "100 [t] a\n102 [app] last message repeated 2 times\n102 [t] b\n"},
      {"one repeat", {{1, "[t] a"}, {2, "[t] a"}, {3, "[t] b"}},
       "1 [t] a\n3 [app] last message repeated 1 time\n3 [t] b\n"},
      {"a long run writes its count once a period",
       {{0, "[t] a"}, {10, "[t] a"}, {59, "[t] a"}, {60, "[t] a"}, {61, "[t] a"}, {130, "[t] a"}, {131, "[t] b"}},
       "0 [t] a\n60 [app] last message repeated 3 times\n130 [app] last message repeated 2 times\n131 [t] b\n"},
      {"a flush writes what is held", {{5, "[t] a"}, {6, "[t] a"}, {7, nullptr}, {8, nullptr}},
       "5 [t] a\n7 [app] last message repeated 1 time\n"},
      {"lines apart fold too, counted when the period ends",
       {{1, "[t] a"}, {1, "[t] b"}, {1, "[t] a"}, {2, "[t] a"}, {61, "[t] c"}},
       "1 [t] a\n1 [t] b\n61 [app] earlier message repeated 2 times: [t] a\n61 [t] c\n"},
      {"a line after its count starts again in the next period",
       {{1, "[t] a"}, {1, "[t] a"}, {2, "[t] b"}, {70, "[t] a"}, {71, "[t] a"}, {72, nullptr}},
       "1 [t] a\n2 [app] last message repeated 1 time\n2 [t] b\n70 [t] a\n72 [app] last message repeated 1 time\n"},
      {"two alternating lines: each once a period, then its count",
       {{0, "[t] a"}, {0, "[t] b"}, {10, "[t] a"}, {10, "[t] b"}, {20, "[t] a"}, {20, "[t] b"},
        {60, "[t] a"}, {60, "[t] b"}, {70, "[t] a"}, {70, "[t] b"}, {80, nullptr}},
       "0 [t] a\n0 [t] b\n60 [app] earlier message repeated 2 times: [t] a\n"
       "60 [app] earlier message repeated 2 times: [t] b\n60 [t] a\n60 [t] b\n"
       "80 [app] earlier message repeated 1 time: [t] a\n80 [app] earlier message repeated 1 time: [t] b\n"},
      {"a run in a row gets its own count before the period's",
       {{0, "[t] a"}, {0, "[t] b"}, {1, "[t] a"}, {2, "[t] c"}, {3, "[t] c"}, {4, "[t] c"}, {60, "[t] d"}},
       "0 [t] a\n0 [t] b\n2 [t] c\n60 [app] last message repeated 2 times\n"
       "60 [app] earlier message repeated 1 time: [t] a\n60 [t] d\n"},
      {"a folded line repeated in a row stays folded",
       {{0, "[t] a"}, {0, "[t] b"}, {1, "[t] a"}, {1, "[t] a"}, {1, "[t] a"}, {2, nullptr}},
       "0 [t] a\n0 [t] b\n2 [app] earlier message repeated 3 times: [t] a\n"},
      {"after a count line the last message is written again",
       {{0, "[t] a"}, {0, "[t] b"}, {1, "[t] b"}, {1, "[t] a"}, {60, "[t] a"}, {61, "[t] a"}, {62, nullptr}},
       "0 [t] a\n0 [t] b\n1 [app] last message repeated 1 time\n"
       "60 [app] earlier message repeated 1 time: [t] a\n60 [t] a\n62 [app] last message repeated 1 time\n"},
      {"a clock that goes back starts a new period",
       {{100, "[t] a"}, {100, "[t] b"}, {100, "[t] a"}, {50, "[t] a"}},
       "100 [t] a\n100 [t] b\n50 [app] earlier message repeated 1 time: [t] a\n50 [t] a\n"},
  };
  // The fields are, in order, the byte limit (0 here), the period in seconds (60), how many
  // different messages are folded at once (8) and the burst (1). With a burst of 1, the first copy
  // is written and every further copy is counted.
  for (const Case& c : cases) EXPECT_EQ(log_after(LogLimits{0, 60, 8, 1}, c.steps), c.file) << c.name;
}

// Only the last few different messages of a period fold: one that leaves
// them has its count written then, before the line that pushed it out.
TEST(AppLog, AMessageLeavingTheFewFoldedWritesItsCount) {
  TempDir tmp;
  // Only two different messages are folded here. Trace: a and b are written, and the next two a's
  // are counted. c then pushes a out, so a's "2 times" is written before c. After that, a and b no
  // longer fold and are written again as new lines.
  LogWriter writer(LogLimits{0, 60, 2, 1});
  rt::FakeWallClock clock(5000);
  for (const char* m : {"[t] a", "[t] b", "[t] a", "[t] a", "[t] c", "[t] a", "[t] b"})
    writer.write(tmp.path(), m, clock);
  EXPECT_EQ(read_file(tmp / "app.log"),
            "5 [t] a\n5 [t] b\n5 [app] earlier message repeated 2 times: [t] a\n5 [t] c\n5 [t] a\n5 [t] b\n");
}

// Ordinary events (the management centre shown, hidden and shown again by
// its hotkey; a phone that comes and goes) go into the file line by line, in
// order; only copies past the burst of a minute are counted.
TEST(AppLog, OrdinarySequencesAreWrittenInOrderAndFoldingStartsPastTheBurst) {
  using Step = LogStep;
  struct Case {
    const char* name;
    std::uint64_t burst;
    std::vector<Step> steps;
    std::string file;
  };
  // A default LogLimits, so the cases follow whatever burst the defaults define.
  const LogLimits defaults;
  const Case cases[] = {
      {"shown, hidden, shown",
       defaults.burst_lines,
       {{0, "[hotkey] management shown"}, {10, "[hotkey] management hidden"}, {20, "[hotkey] management shown"},
        {30, nullptr}},
       "0 [hotkey] management shown\n10 [hotkey] management hidden\n20 [hotkey] management shown\n"},
      {"the same line thrice in a row",
       defaults.burst_lines,
       {{0, "[engine] phone connected"}, {5, "[engine] phone connected"}, {9, "[engine] phone connected"},
        {10, "[t] b"}, {11, nullptr}},
       "0 [engine] phone connected\n5 [engine] phone connected\n9 [engine] phone connected\n10 [t] b\n"},
      {"in a row past the burst",
       3,
       {{0, "[t] a"}, {1, "[t] a"}, {2, "[t] a"}, {3, "[t] a"}, {4, "[t] a"}, {5, "[t] b"}},
       "0 [t] a\n1 [t] a\n2 [t] a\n5 [app] last message repeated 2 times\n5 [t] b\n"},
      {"apart past the burst, counted at the minute's end",
       2,
       {{0, "[t] a"}, {1, "[t] b"}, {2, "[t] a"}, {3, "[t] b"}, {4, "[t] a"}, {5, "[t] b"}, {6, "[t] a"},
        {60, "[t] c"}},
       "0 [t] a\n1 [t] b\n2 [t] a\n3 [t] b\n60 [app] earlier message repeated 2 times: [t] a\n"
       "60 [app] earlier message repeated 1 time: [t] b\n60 [t] c\n"},
      {"a new minute lets a burst through again",
       2,
       {{0, "[t] a"}, {1, "[t] b"}, {2, "[t] a"}, {3, "[t] b"}, {4, "[t] a"}, {61, "[t] b"}, {62, "[t] a"},
        {63, nullptr}},
       "0 [t] a\n1 [t] b\n2 [t] a\n3 [t] b\n61 [app] earlier message repeated 1 time: [t] a\n61 [t] b\n"
       "62 [t] a\n"},
  };
  // The burst comes from each case. With a burst of 3, a is written at 0, 1 and 2; the copies at 3
  // and 4 are counted and written as "2 times" just before b at 5.
  for (const Case& c : cases) EXPECT_EQ(log_after(LogLimits{0, 60, 8, c.burst}, c.steps), c.file) << c.name;
}

// The same line at once, a thousand times: a burst of lines, then one count.
TEST(AppLog, AFloodInARowFoldsPastTheBurst) {
  TempDir tmp;
  const LogLimits limits;
  LogWriter writer(limits);
  rt::FakeWallClock clock(3000);
  // All 1000 writes fall in one second and one period, so only the burst is written and the rest
  // go into a single count.
  for (int i = 0; i < 1000; ++i) writer.write(tmp.path(), "[engine] accept: Too many open files", clock);
  writer.write(tmp.path(), "[t] after", clock);
  std::string want;
  for (std::uint64_t i = 0; i < limits.burst_lines; ++i) want += "3 [engine] accept: Too many open files\n";
  // The expected count is derived from the default burst, so a change to that default does not
  // break this test.
  want += "3 [app] last message repeated " + std::to_string(1000 - limits.burst_lines) + " times\n3 [t] after\n";
  EXPECT_EQ(read_file(tmp / "app.log"), want);
}

// A flood of pairing requests that each end at once, for ten minutes: the
// lines that alternate cost a burst and a count a minute each, and an earlier
// line of the run stays in the file.
TEST(AppLog, AFloodOfAlternatingLinesKeepsTheLogSmall) {
  TempDir tmp;
  // 64 KiB byte limit and a 60-second period. The other limits keep their defaults.
  LogWriter writer(LogLimits{64 * 1024, 60});
  rt::FakeWallClock clock(1'000'000);
  writer.write(tmp.path(), "[pair] paired Pixel 8 (ab12)", clock);
  for (int s = 0; s < 600; ++s) {
    // Each outer step moves the clock forward one second: 600 seconds from 1000, which is ten
    // 60-second periods.
    clock.set_unix_millis((1000 + s) * 1000LL);
    for (int i = 0; i < 10; ++i) {
      writer.write(tmp.path(), "[pair] request from Flood (android)", clock);
      writer.write(tmp.path(), "[pair] failed: 对方已取消配对", clock);
      writer.write(tmp.path(), "[engine] pairing: refused 3 code requests, too many were waiting for an answer", clock);
    }
  }
  writer.flush(clock);
  // Folding keeps the whole flood under 64 KiB, so the file is never rotated.
  EXPECT_FALSE(fs::exists(tmp / "app.log.1"));
  const std::string log = read_file(tmp / "app.log");
  // rfind with position 0 checks that the first line is the one written before the flood.
  EXPECT_EQ(log.rfind("1000 [pair] paired Pixel 8 (ab12)\n", 0), 0u) << log.substr(0, 200);
  std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  // Ten periods of a burst of each of three lines and three counts, and the first line.
  const std::uint64_t burst = LogLimits{}.burst_lines;
  // In each of the ten periods, each of the three messages writes its burst of lines and then one
  // count line. The single line before the flood adds 1.
  EXPECT_EQ(lines, 1u + 10 * (3 * burst + 3));
  // The first period ends at 1060. By then "failed" has been written 60 × 10 = 600 times: a burst
  // went in as lines and the rest as the count.
  EXPECT_NE(log.find("1060 [app] earlier message repeated " + std::to_string(600 - burst) +
                     " times: [pair] failed: 对方已取消配对\n"),
            std::string::npos)
      << log;
}

TEST(AppLog, RepeatsAreCountedInTheFolderTheyWereLoggedTo) {
  TempDir one, two;
  // A designated initializer sets only the burst; the other limits keep their defaults.
  LogWriter writer(LogLimits{.burst_lines = 1});
  rt::FakeWallClock clock(7000);
  writer.write(one.path(), "[t] a", clock);
  writer.write(one.path(), "[t] a", clock);
  writer.write(two.path(), "[t] a", clock);
  // Writing to another folder ends the run, so the held count goes into the folder where the
  // repeats were logged.
  EXPECT_EQ(read_file(one / "app.log"), "7 [t] a\n7 [app] last message repeated 1 time\n");
  // The second folder has not seen the message before, so it gets the line itself.
  EXPECT_EQ(read_file(two / "app.log"), "7 [t] a\n");
}

TEST(AppLog, PastItsLimitTheLogBecomesTheOlderFile) {
  TempDir tmp;
  // A limit of 100 bytes with a 60-second period.
  LogWriter writer(LogLimits{100, 60});
  rt::FakeWallClock clock(1000);
  // Each line is 25 bytes with its line feed: four fill the 100 bytes.
  auto line = [](int i) { return "[t] line " + std::to_string(10 + i) + std::string(11, '.'); };
  for (int i = 0; i < 10; ++i) writer.write(tmp.path(), line(i), clock);
  auto lines = [&](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "1 " + line(i) + "\n";
    return out;
  };
  EXPECT_EQ(read_file(tmp / "app.log.1"), lines(4, 8));
  EXPECT_EQ(read_file(tmp / "app.log"), lines(8, 10));
  EXPECT_EQ(mode_of(tmp / "app.log"), 0600u);
  EXPECT_EQ(mode_of(tmp / "app.log.1"), 0600u);
  // Only one older file is kept; rotation never makes app.log.2.
  EXPECT_FALSE(fs::exists(tmp / "app.log.2"));

  // A line longer than the limit still goes into a file of its own.
  const std::string big(150, 'b');
  writer.write(tmp.path(), big, clock);
  writer.write(tmp.path(), "[t] after", clock);
  EXPECT_EQ(read_file(tmp / "app.log.1"), "1 " + big + "\n");
  EXPECT_EQ(read_file(tmp / "app.log"), "1 [t] after\n");
}

// EXPECT_EXIT runs the block in a child process. burst_lines + 1 writes leave exactly one copy
// counted but not yet written, and only the exit can write it to the file.
TEST(AppLogDeathTest, ACountStillHeldIsWrittenWhenTheProgramEnds) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        rt::FakeWallClock clock(9000);
        for (std::uint64_t i = 0; i <= LogLimits{}.burst_lines; ++i) app_log_in(tmp.path(), "[t] last words", clock);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent reads the file the child left in the shared temporary folder. The count line's
  // seconds are matched loosely with \d+.
  const std::string text = read_file(tmp / "app.log");
  std::string lines;
  for (std::uint64_t i = 0; i < LogLimits{}.burst_lines; ++i) lines += R"(9 \[t\] last words\n)";
  EXPECT_TRUE(std::regex_match(text, std::regex(lines + R"(\d+ \[app\] last message repeated 1 time\n)"))) << text;
}

// The real clock is enough here because only the echo is compared.
TEST(AppLog, ALogThatCannotBeWrittenStillEchoes) {
  TempDir tmp;
  write_file(tmp / "file", "");
  rt::RealWallClock clock;
  StderrCapture err;
  // Both paths fail to open a log file, but each message still reaches standard error.
  app_log_in(tmp / "file", "[send] lost", clock);             // a file where the folder must be
  app_log_in(tmp / "no" / "such", "[send] also lost", clock);  // a folder that does not exist
  EXPECT_EQ(err.text(), "[send] lost\n[send] also lost\n");
  // Logging never creates the missing log folder.
  EXPECT_FALSE(fs::exists(tmp / "no"));
}

// A FIFO (or a link) in the log's place would hold every logging thread until
// a reader came: only a regular file is written, and the report refuses it.
TEST(AppLog, WhatIsNoRegularFileInTheLogsPlaceIsNeitherWrittenNorRead) {
  // One folder gets a FIFO named app.log, the other a symlink named app.log that points to an
  // empty file.
  TempDir fifo, linked;
  ASSERT_TRUE(test::make_fifo(fifo / "app.log"));
  write_file(linked / "elsewhere", "");
  fs::create_symlink(linked / "elsewhere", linked / "app.log");
  rt::FakeWallClock clock(4000);
  StderrCapture err;
  // returns_by_itself wraps the calls that would block on the FIFO if it were opened.
  EXPECT_TRUE(test::returns_by_itself(fifo / "app.log", [&] { app_log_in(fifo.path(), "[t] into a fifo", clock); }));
  app_log_in(linked.path(), "[t] through a link", clock);
  EXPECT_EQ(err.text(), "[t] into a fifo\n[t] through a link\n");
  // The link is not followed, so its target stays empty.
  EXPECT_EQ(read_file(linked / "elsewhere"), "");
  // The report also refuses both special files, with an Error.
  EXPECT_TRUE(test::returns_by_itself(fifo / "app.log", [&] { EXPECT_THROW(diagnostics_text_in(fifo.path()), Error); }));
  EXPECT_THROW(diagnostics_text_in(linked.path()), Error);
}

// Eight threads each write 200 different lines, so no line is folded. A line cut by another
// thread's write would fail the shape check.
TEST(AppLog, ConcurrentLinesAreNeitherLostNorMixed) {
  TempDir tmp;
  rt::RealWallClock clock;
  StderrCapture err;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        app_log_in(tmp.path(), "[test] thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x'),
                   clock);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(tmp / "app.log"));
  // Each line must be whole: seconds, the thread and line numbers, and exactly 100 x's.
  std::regex shape(R"(\d+ \[test\] thread \d line \d+x{100})");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
  // 8 × 200 = 1600 lines: none lost, none duplicated.
  EXPECT_EQ(lines, 1600);
}

// app_log with no folder argument reads ZORVIK_DATA. Standard error is captured in an inner scope,
// so the capture ends before the report is built.
TEST(AppLog, ProcessFormWritesIntoTheDataDirectory) {
  TempDir tmp;
  ::setenv("ZORVIK_DATA", tmp.path().c_str(), 1);
  {
    StderrCapture err;
    app_log("[app] hello");
    EXPECT_EQ(err.text(), "[app] hello\n");
  }
  std::string text = read_file(tmp / "app.log");
  // The real clock gives ten-digit seconds.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{10} \[app\] hello\n)"))) << text;
  std::string report = diagnostics_text();
  // The report is a header line, the line "log: " with the path, a blank line, and then the log's
  // text.
  EXPECT_EQ(report, "Zelto 0.6.14 · linux\nlog: " + (tmp / "app.log").string() + "\n\n" + text);
  ::unsetenv("ZORVIK_DATA");
}

// Seeds a 100,000-byte log of numbered lines, then cuts it to exactly 100,000 bytes, which may
// split the last line.
TEST(Diagnostics, ReportCarriesTheLast65536BytesOfTheLog) {
  TempDir tmp;
  std::string log;
  for (int i = 0; log.size() < 100'000; ++i) log += std::to_string(1700000000 + i) + " [app] line " + std::to_string(i) + "\n";
  log.resize(100'000);
  write_file(tmp / "app.log", log);
  std::string header = "Zelto 0.6.14 · linux\nlog: " + (tmp / "app.log").string() + "\n\n";
  std::string report = diagnostics_text_in(tmp.path());
  ASSERT_TRUE(report.starts_with(header));
  // Only the final 65,536 bytes follow the header, even though they start partway through a line.
  EXPECT_EQ(report.substr(header.size()), log.substr(100'000 - 65'536));
  EXPECT_EQ(report.size() - header.size(), 65'536u);

  // A log shorter than the limit is carried whole. A log of exactly 65,536 bytes is also carried
  // whole.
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
  // The stray leading byte and the invalid byte each become one three-byte replacement character.
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + std::string(65'534, 'b') + "\xEF\xBF\xBD");
}

TEST(Diagnostics, JustAfterARotationTheOlderFilesEndComesFirst) {
  TempDir tmp;
  std::string older;
  for (int i = 0; older.size() < 100'000; ++i) older += std::to_string(1700000000 + i) + " [app] old " + std::to_string(i) + "\n";
  write_file(tmp / "app.log.1", older);
  write_file(tmp / "app.log", "1700009999 [app] new\n");
  const std::string header = "Zelto 0.6.14 · linux\nlog: " + (tmp / "app.log").string() + "\n\n";
  const std::string fresh = "1700009999 [app] new\n";
  // The fresh app.log is 21 bytes, so the rest of the 65,536 bytes come from the end of app.log.1,
  // placed before it.
  EXPECT_EQ(diagnostics_text_in(tmp.path()), header + older.substr(older.size() - (65'536 - fresh.size())) + fresh);
  // A long app.log alone fills the report.
  const std::string full(70'000, 'n');
  write_file(tmp / "app.log", full);
  // When app.log alone is 65,536 bytes or more, app.log.1 contributes nothing.
  EXPECT_EQ(diagnostics_text_in(tmp.path()), header + full.substr(70'000 - 65'536));
}

TEST(Diagnostics, NoLogYetIsAnError) {
  TempDir tmp;
  try {
    diagnostics_text_in(tmp.path());
    // Reaching this line means no Error was thrown.
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message joins a fixed prefix with the operating system's error text and number.
    EXPECT_EQ(std::string(e.what()), "读取日志失败：No such file or directory (os error 2)");
  }
}
