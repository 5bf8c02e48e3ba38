// The panic log: where it lives, the entry format, and what a failure ends.
#include "core/program/panic_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"
#include "tests/unit/program/stderr_capture.hpp"

using namespace zelto;
using namespace zelto::program;
using zelto::program::testing::StderrCapture;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

namespace {

// Installs the hook for one test and puts the defaults back afterwards.
class PanicHookTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so the log at this path holds only what that test
  // wrote.
  TempDir tmp;
  fs::path log = tmp / "kelvornad.log";
  void SetUp() override {
    // Saved before the hook is installed, so TearDown can put back whatever handler was in place
    // and later tests in the same process are unaffected.
    previous_terminate_ = std::get_terminate();
    install_panic_hook(log);
  }
  void TearDown() override {
    // An empty reporter, together with the restored terminate handler, undoes the hook for the
    // tests that follow.
    rt::set_panic_reporter({});
    std::set_terminate(previous_terminate_);
  }

 private:
  std::terminate_handler previous_terminate_ = nullptr;
};

// The sleep means the throw happens only after ctx.run resumes the coroutine, not while rt::spawn
// is starting it.
net::awaitable<void> failing_task() {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  throw Error("cannot save", std::runtime_error("disk full"));
}

}  // namespace

TEST(PanicLogPath, BesideTheExecutableElseBareNameElseTheDataDirectory) {
  TempDir tmp;
  int data_dir_calls = 0;
  auto data = [&] {
    ++data_dir_calls;
    return tmp / "data";
  };
  EXPECT_EQ(panic_log_path(tmp / "zelto", data), tmp / "kelvornad.log");
  EXPECT_EQ(panic_log_path(std::nullopt, data), fs::path("kelvornad.log"));
  // Neither of the first two cases needs the data directory, so its callback must not have been
  // called yet.
  EXPECT_EQ(data_dir_calls, 0);
  // A folder that cannot be written (here: a file stands where it should be).
  write_file(tmp / "opt", "");
  // tmp/opt is a regular file, so the folder of tmp/opt/zelto cannot hold the log and the path
  // falls back to the data directory, calling the callback exactly once.
  EXPECT_EQ(panic_log_path(tmp / "opt" / "zelto", data), tmp / "data" / "kelvornad.log");
  EXPECT_EQ(data_dir_calls, 1);
}

TEST(PanicEntry, NamesTheLocationThenTheMessageOnTheNextLine) {
  TempDir tmp;
  // Captured here so the expected text can be built from this call's own file, line and column.
  std::source_location here = std::source_location::current();
  std::string d = panic_description("poisoned lock", here);
  EXPECT_EQ(d, "panicked at " + std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                   std::to_string(here.column()) + ":\npoisoned lock");
  append_panic_entry(tmp / "kelvornad.log", d);
  // The second append adds to the file rather than replacing it; each entry gets the "[panic] "
  // prefix and a trailing newline.
  append_panic_entry(tmp / "kelvornad.log", "second");
  EXPECT_EQ(read_file(tmp / "kelvornad.log"), "[panic] " + d + "\n[panic] second\n");
}

TEST_F(PanicHookTest, FailuresOnTwoThreadsAtOnceEachLeaveTheirEntry) {
  StderrCapture err;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) record_panic("failure " + std::to_string(t) + "/" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::string text = read_file(log);
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 100; ++i) {
      // Matching from the colon through the newline shows each message arrived whole, not split by
      // or mixed with the other thread's text.
      std::string entry = ":\nfailure " + std::to_string(t) + "/" + std::to_string(i) + "\n";
      EXPECT_NE(text.find(entry), std::string::npos) << entry;
    }
  std::regex entry_start(R"(\[panic\] panicked at [^\n]*panic_log_test\.cpp:\d+:\d+:\n)");
  // Exactly 200 headers, each naming a location in this test file, shows no entry was lost or
  // written twice.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), entry_start), std::sregex_iterator()), 200);
  EXPECT_EQ(err.text(), "") << "nothing goes to standard error";
}

TEST_F(PanicHookTest, ATaskFailureIsRecordedAndOnlyThatTaskEnds) {
  StderrCapture err;
  net::io_context ctx;
  bool other_ran = false;
  // The name given here prefixes the entry checked at 124. The handler posted next still runs,
  // which shows the failure ended only this task and not the loop.
  rt::spawn(ctx.get_executor(), failing_task(), "send-queue");
  net::post(ctx, [&] { other_ran = true; });
  ctx.run();
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(read_file(log), "[panic] send-queue: cannot save: disk full\n");
  EXPECT_EQ(err.text(), "");
}

TEST_F(PanicHookTest, AWorkerThreadFailureIsRecordedAndOnlyThatThreadEnds) {
  // Without the guard the escaped exception would end the whole test process here.
  std::thread([] { run_thread_body("clean-staging", [] { throw Error("cannot list", std::runtime_error("gone")); }); })
      .join();
  EXPECT_EQ(read_file(log), "[panic] clean-staging: cannot list: gone\n");
  int ran = 0;
  // A body that returns normally writes nothing, so the log still holds just the one earlier
  // entry.
  run_thread_body("quiet", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(read_file(log), "[panic] clean-staging: cannot list: gone\n");
}

TEST(PanicExit, AFailureOnTheEventLoopThreadEndsTheProgramWithStatus101) {
  TempDir tmp;
  // EXPECT_EXIT runs the block in a child process. The parent reads the log afterwards to see what
  // the child wrote before it exited.
  EXPECT_EXIT(
      {
        install_panic_hook(tmp / "kelvornad.log");
        fatal_panic("无法启动：bind tcp: Address already in use (os error 98)（端口 53317 是否被占用？）");
      },
      ::testing::ExitedWithCode(101), "");
  std::string text = read_file(tmp / "kelvornad.log");
  // Only the start and end are compared, because the location between them depends on where
  // fatal_panic was called.
  EXPECT_TRUE(text.starts_with("[panic] panicked at ")) << text;
  EXPECT_TRUE(text.ends_with(
      ":\n无法启动：bind tcp: Address already in use (os error 98)（端口 53317 是否被占用？）\n"))
      << text;
}

TEST(PanicExit, AnExceptionThatEscapesAThreadIsRecordedBeforeTheProcessEnds) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        install_panic_hook(tmp / "kelvornad.log");
        std::thread([] { throw Error("worker broke", std::runtime_error("bad state")); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  // An exception that escapes a plain thread gives a header with no source location.
  EXPECT_EQ(read_file(tmp / "kelvornad.log"), "[panic] uncaught exception, program ended:\nworker broke: bad state\n");
}

// What a run must not leave behind is cleaned up on either way a panic ends
// the program, once, after the entry; only the cleanup set last runs, and
// none once it was cleared.
TEST(PanicExit, TheCleanupRunsBeforeThePanicEndsTheProgram) {
  const struct {
    const char* name;
    std::function<void()> end;
  } ways[] = {
      {"fatal_panic", [] { fatal_panic("the start failed"); }},
      {"an escaped exception", [] { std::thread([] { throw Error("worker broke"); }).join(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir tmp;
    const fs::path marks = tmp / "marks";
    EXPECT_EXIT(
        {
          install_panic_hook(tmp / "kelvornad.log");
          set_panic_cleanup([marks] { write_file(marks, read_file(marks) + "earlier\n"); });
          set_panic_cleanup([marks, log = tmp / "kelvornad.log"] {
            // The mark records whether the log file existed when the cleanup ran, which tells
            // whether the entry was written first.
            write_file(marks, read_file(marks) + (fs::exists(log) ? "after the entry\n" : "before the entry\n"));
          });
          way.end();
        },
        ::testing::ExitedWithCode(101), "");
    // A single line shows the cleanup ran once, after the entry, and the replaced one never ran.
    EXPECT_EQ(read_file(marks), "after the entry\n");

    TempDir cleared;
    EXPECT_EXIT(
        {
          install_panic_hook(cleared / "kelvornad.log");
          set_panic_cleanup([m = cleared / "marks"] { write_file(m, "ran"); });
          set_panic_cleanup({});
          way.end();
        },
        ::testing::ExitedWithCode(101), "");
    // Setting an empty function clears the cleanup, so the child exits without creating the marks
    // file.
    EXPECT_FALSE(fs::exists(cleared / "marks"));
  }
}
