// adb and scrcpy started while an engine listens, from a thread that blocks
// the stop signals and a process that ignores SIGPIPE, as the program's do:
// the children get none of the program's sockets or files and no blocked or
// ignored signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "core/adb/mirror.hpp"
#include "core/adb/adb.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/tool_standin.hpp"

namespace zelto::adb {
namespace {

using namespace std::chrono_literals;

class ProgramLike {
 public:
  explicit ProgramLike(const std::filesystem::path& file) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
    file_ = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable on purpose
  }
  ~ProgramLike() {
    ::close(file_);
    std::signal(SIGPIPE, old_pipe_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_{};
  void (*old_pipe_)(int) = SIG_DFL;
  int file_ = -1;
};

void expect_clean(const test::ToolStandIns::Run& run, const std::string& stdout_target) {
  ASSERT_EQ(run.fds.size(), 3u) << ::testing::PrintToString(run.fds);
  EXPECT_EQ(run.fds.at(0), "/dev/null");
  EXPECT_EQ(run.fds.at(1).rfind(stdout_target, 0), 0u) << run.fds.at(1);
  EXPECT_TRUE(run.fds.count(2));
  EXPECT_EQ(run.sigblk, "0000000000000000");
  EXPECT_EQ(run.sigign, "0000000000000000");
}

TEST(ChildRules, AdbAndScrcpyInheritNothingOfTheProgram) {
  test::EngineHarness engine;
  test::ToolStandIns tools;
  test::TempDir dir;
  ProgramLike program(dir / "open-file");

  ASSERT_TRUE(run_adb(tools.adb(), {"devices"}).ok);
  ASSERT_EQ(tools.runs().size(), 1u);
  expect_clean(tools.runs()[0], "pipe:");

  ASSERT_EQ(scrcpy_args(tools.scrcpy(), "127.0.0.1", "smooth"), std::nullopt);
  ASSERT_TRUE(tools.wait_runs(1, 30s, "scrcpy"));
  expect_clean(tools.runs("scrcpy")[0], "/dev/null");
}

}  // namespace
}  // namespace zelto::adb
