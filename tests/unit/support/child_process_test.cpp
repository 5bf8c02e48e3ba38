// Children of a test: their output is captured, a start that fails says why,
// and none outlives the test process, however that ends.
#include <csignal>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {
namespace {

using namespace std::chrono_literals;

// Makes this process the reaper of its orphaned descendants for one test and
// clears the flag however the test ends, an early failed assertion included:
// the rest of the test process must not keep adopting orphans.
class Subreaper {
 public:
  Subreaper() : set_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~Subreaper() {
    if (set_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  bool set() const { return set_; }

 private:
  bool set_;
};

bool is_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag != 0;
}

TEST(ChildProcessTest, CapturesOutputInItsFolderAndEnvironment) {
  TempDir dir;
  ChildResult r = run_child({"/bin/sh", "-c", "echo out:$ZELTO_CHILD_PROBE; pwd; echo err >&2; exit 3"}, 30s,
                            {"ZELTO_CHILD_PROBE=given"}, dir.path().string());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out:given\n" + dir.path().string() + "\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcessTest, AStartThatFailsSaysWhy) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string said;
  };
  const Case cases[] = {
      {{"/nonexistent/program"}, "", "spawn /nonexistent/program: "},
      {{"/bin/true"}, "/nonexistent/folder", "spawn /bin/true: "},
      {{"/etc/hostname"}, "", "spawn /etc/hostname: "},
  };
  for (const Case& c : cases) {
    try {
      ChildProcess child(c.argv, {}, c.cwd);
      ADD_FAILURE() << c.argv[0] << " started";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.said, 0), 0u) << e.what();
    }
  }
}

// A test process killed outright (a crash, ctest's time limit) runs no
// destructor: its child must end all the same.
TEST(ChildProcessTest, EndsWithTheTestProcessThatStartedIt) {
  // The orphan comes to this process, which then sees it end (or not) itself.
  const Subreaper reaper;
  ASSERT_TRUE(reaper.set());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    ::close(pipe_fds[0]);
    ChildProcess child({"/bin/sleep", "300"});
    const pid_t pid = child.pid();
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::raise(SIGKILL);
  }
  ::close(pipe_fds[1]);
  pid_t child_pid = -1;
  ASSERT_EQ(::read(pipe_fds[0], &child_pid, sizeof child_pid), static_cast<ssize_t>(sizeof child_pid));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(child_pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(child_pid, &status, WNOHANG) == child_pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    ::kill(child_pid, SIGKILL);
    ::waitpid(child_pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "child " << child_pid << " outlived its test process";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcessTest, TheSubreaperFlagIsClearedWhenATestEndsEarly) {
  ASSERT_FALSE(is_subreaper());
  {
    const Subreaper reaper;
    ASSERT_TRUE(reaper.set());
    EXPECT_TRUE(is_subreaper());
  }
  EXPECT_FALSE(is_subreaper());
}

}  // namespace
}  // namespace zelto::test
