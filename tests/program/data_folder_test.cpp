// The whole program started with a --data folder made beforehand, empty and
// open to others: the folder becomes the user's alone.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"

using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Program, AnEmptyDataFolderMadeBeforehandBecomesTheUsersAlone) {
  ProgramPlace place;
  fs::create_directory(place.data);
  ::chmod(place.data.c_str(), 0755);
  ChildProcess zelto({program_binary(), "--data", place.data.string()}, place.headless_env());
  wait_for_line(zelto, "[app] engine started, port ", 60000ms);
  struct stat st {};
  ASSERT_EQ(::stat(place.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(20000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}
