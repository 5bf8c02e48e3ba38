// A data directory where a file stands in the place of the folder "snippets":
// the set-up step cannot open the snippet store and the start ends with that
// error, before the engine or anything else has started.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Program, AFileInPlaceOfTheSnippetFolderEndsTheStart) {
  TempDir t;
  fs::create_directories(t / "data");
  fs::create_directories(t / "runtime");
  write_file(t / "data" / "snippets", "not a folder");
  // A private copy of the program, so its panic log lands beside it.
  fs::copy_file(program_binary(), t / "zelto");
  fs::permissions(t / "zelto", fs::perms::owner_all);
  ChildProcess child({(t / "zelto").string(), "--data", (t / "data").string()},
                     {"XDG_RUNTIME_DIR=" + (t / "runtime").string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                      "HOME=" + t.path().string()});
  ChildResult res = child.wait(60000ms);
  EXPECT_EQ(res.exit_code, 101) << res.err;
  EXPECT_NE(res.err.find("无法读取常用片段："), std::string::npos) << res.err;
  EXPECT_EQ(res.err.find("engine started"), std::string::npos) << res.err;
  const std::string panic = read_file(t / "kelvornad.log");
  EXPECT_NE(panic.find("无法读取常用片段："), std::string::npos) << panic;
  EXPECT_EQ(read_file(t / "data" / "snippets"), "not a folder");
}
