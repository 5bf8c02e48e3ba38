// The opener's argument vectors: every path, folder and address reaches the
// opener as its one argument, a relative path that begins with "-" never as
// an option, and only http and https addresses are opened. A recording
// spawner stands in for starting programs (reveal, which asks the session
// bus, is driven in tests/desktop/openers_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/desktop_files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::platform;

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

struct Recorder {
  std::vector<Argv> runs;
  bool fail = false;
  std::shared_ptr<Opener> opener(std::string program = "xdg-open") {
    return make_xdg_opener(
        [this](const Argv& argv, std::function<void()> ended) {
          if (fail) return false;
          runs.push_back(argv);
          if (ended) ended();
          return true;
        },
        std::chrono::seconds(5), std::move(program));
  }
};

TEST(XdgOpener, AFileGoesAsTheOneArgumentAndNeverAsAnOption) {
  struct Case {
    std::string path, argument;
  } cases[] = {
      {"/home/u/a b;$(touch x)|`id`.txt", "/home/u/a b;$(touch x)|`id`.txt"},
      {"/home/u/-rf", "/home/u/-rf"},
      {"-rf", "./-rf"},
      {"--help", "./--help"},
      {"docs/a.txt", "docs/a.txt"},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.opener()->open_with_shell(c.path);
    EXPECT_EQ(r.runs, std::vector<Argv>{Argv({"xdg-open", c.argument})}) << c.path;
  }
}

TEST(XdgOpener, AFolderIsMadeThenOpened) {
  test::TempDir dir;
  Recorder r;
  const fs::path folder = dir / "Downloads" / "Kelvornad";
  EXPECT_TRUE(r.opener()->open_in_file_manager(folder.string()));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(r.runs, std::vector<Argv>{Argv({"xdg-open", folder.string()})});

  // A relative folder named like an option: made where it is named, opened as "./--version".
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Recorder dash;
  EXPECT_TRUE(dash.opener()->open_in_file_manager("--version"));
  EXPECT_TRUE(fs::is_directory(dir / "--version"));
  fs::current_path(before);
  EXPECT_EQ(dash.runs, std::vector<Argv>{Argv({"xdg-open", "./--version"})});
}

TEST(XdgOpener, OnlyHttpAndHttpsAddressesAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://relay.zelto.app/status", true},
      {"http://example.com/a b;$(touch x)|`id`&x=1", true},
      {"https:example.com", true},
      {"ftp://example.com/", false},
      {"HTTPS://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-https://example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Recorder r;
    bool ended = false;
    EXPECT_EQ(r.opener()->open_url(c.url, [&] { ended = true; }), c.opened) << c.url;
    EXPECT_EQ(r.runs, c.opened ? std::vector<Argv>{Argv({"xdg-open", c.url})} : std::vector<Argv>{}) << c.url;
    EXPECT_EQ(ended, c.opened) << "the end of the opener is reported through `ended`: " << c.url;
  }
}

TEST(XdgOpener, AnOpenerThatCannotStartIsReported) {
  test::TempDir dir;
  Recorder r;
  r.fail = true;
  EXPECT_FALSE(r.opener()->open_url("https://example.com/", nullptr));
  EXPECT_FALSE(r.opener()->open_in_file_manager((dir / "f").string()));
  // Without a spawner of the caller's own, a program that is not there is
  // reported the same way.
  auto missing = make_xdg_opener({}, std::chrono::seconds(5), (dir / "missing").string());
  EXPECT_FALSE(missing->open_url("https://example.com/", nullptr));
}

TEST(XdgOpener, TheProgramIsTheOneGiven) {
  Recorder r;
  r.opener("/opt/bin/my-opener")->open_url("https://example.com/", nullptr);
  EXPECT_EQ(r.runs, std::vector<Argv>{Argv({"/opt/bin/my-opener", "https://example.com/"})});
}

}  // namespace
