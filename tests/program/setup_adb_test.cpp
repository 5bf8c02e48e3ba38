// The whole program with --setup-adb: the stand-in adb first on PATH, no SDK
// folders, a home of its own. The service start runs its four adb commands
// and the result ends the "[setup-adb]" lines on standard error; every adb
// run got nothing of the program but its standard streams.
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_standin.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(SetupAdb, StartsTheServiceOnTheSerial) {
  TempDir t;
  ToolStandIns tools;
  tools.set_rules(nlohmann::json::array({app_installed("R58M123")}));
  const fs::path run = t / "run", home = t / "home";
  fs::create_directories(run);
  fs::create_directories(home);
  ::chmod(run.c_str(), 0700);
  std::vector<std::string> env = {"PATH=" + tools.folder().string(),
                                  "ANDROID_HOME=",
                                  "ANDROID_SDK_ROOT=",
                                  "LOCALAPPDATA=",
                                  "HOME=" + home.string(),
                                  "USERPROFILE=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + run.string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                  "DISPLAY=",
                                  "WAYLAND_DISPLAY="};
  ChildProcess zelto({program_binary(), "--data", (t / "data").string(), "--hidden", "--setup-adb", "R58M123"}, env);
  wait_for_line(zelto, "[setup-adb] R58M123: ", 60000ms);
  const std::string err = zelto.err_so_far();
  const auto progress = err.find("[setup-adb] 正在启动手机服务…\n");
  const auto result = err.find("[setup-adb] R58M123: ok\n");
  ASSERT_NE(progress, std::string::npos) << err;
  ASSERT_NE(result, std::string::npos) << err;
  EXPECT_LT(progress, result);

  auto argvs = tools.argvs();
  ASSERT_EQ(argvs.size(), 4u) << ::testing::PrintToString(argvs);
  EXPECT_EQ(argvs[0], installed_check_argv("R58M123"));
  EXPECT_EQ(argvs[1], reverse_argv("R58M123"));
  EXPECT_EQ(argvs[2], grant_argv("R58M123"));
  ASSERT_EQ(argvs[3].size(), 4u);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(argvs[3][3], link, std::regex("--pair '(kelvornad://pair\\?v=1&h=[^']*,127\\.0\\.0\\.1&p=53317&[^']*)'")))
      << argvs[3][3];
  EXPECT_EQ(argvs[3], daemon_argv("R58M123", "--pair '" + link[1].str() + "'"));
  for (const auto& r : tools.runs()) {
    EXPECT_EQ(r.fds.size(), 3u) << ::testing::PrintToString(r.fds);
    EXPECT_EQ(r.fds.at(0), "/dev/null");
    EXPECT_EQ(r.sigblk, "0000000000000000");
    EXPECT_EQ(r.sigign, "0000000000000000");
  }
  // Nothing of it reaches the log file.
  EXPECT_EQ(read_file(t / "data" / "app.log").find("[setup-adb]"), std::string::npos);

  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(30000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
