// The whole program started among folders it must not trust or must tighten:
// an instance folder squatted by someone else makes it guard itself in a
// private folder and start; a --data folder made beforehand, empty and open
// to others, becomes the user's alone.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Stops a program that started, expecting a clean end.
void stop(ChildProcess& zelto) {
  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(20000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace

TEST(Program, ASquattedInstanceFolderIsRefusedAndTheProgramStarts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& guard, const fs::path& elsewhere)> squat;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a link to another folder", [](const fs::path& g, const fs::path& e) { fs::create_directory_symlink(e, g); },
       "is not a directory of this user"},
      {"a folder open to everyone",
       [](const fs::path& g, const fs::path&) {
         fs::create_directory(g);
         ::chmod(g.c_str(), 0777);
       },
       "is open to other users (mode 0777)"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder",
                     [](const fs::path& g, const fs::path&) {
                       fs::create_directory(g);
                       ASSERT_EQ(::chown(g.c_str(), 65534, 65534), 0);
                     },
                     "is not a directory of this user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPlace place;
    const fs::path elsewhere = place.t / "elsewhere";
    fs::create_directory(elsewhere);
    c.squat(place.guard(), elsewhere);

    ChildProcess zelto({program_binary(), "--data", place.data.string()}, place.headless_env());
    const std::string refused = wait_for_line(zelto, "[app] refused the instance folder: ", 30000ms);
    EXPECT_EQ(refused.rfind(place.guard().string() + " " + c.reason + "; this run uses the private folder ", 0), 0u)
        << refused;
    wait_for_line(zelto, "[app] engine started, port ", 60000ms);
    const std::string marker = "; this run uses the private folder ";
    const std::size_t at = refused.find(marker);
    ASSERT_NE(at, std::string::npos) << refused;
    const std::string rest = refused.substr(at + marker.size());
    const fs::path private_dir = rest.substr(0, rest.find(','));
    EXPECT_EQ(private_dir.parent_path(), "/tmp");
    EXPECT_EQ(mode_of(private_dir), 0700u);
    EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing went through the link
    stop(zelto);
    EXPECT_FALSE(fs::exists(private_dir));  // the private folder goes with the run
  }
}

TEST(Program, AnEmptyDataFolderMadeBeforehandBecomesTheUsersAlone) {
  ProgramPlace place;
  fs::create_directory(place.data);
  ::chmod(place.data.c_str(), 0755);
  ChildProcess zelto({program_binary(), "--data", place.data.string()}, place.headless_env());
  wait_for_line(zelto, "[app] engine started, port ", 60000ms);
  EXPECT_EQ(mode_of(place.data), 0700u);
  stop(zelto);
}
