// Where windows come back: the place the user left each window in, kept
// inside the work area of its monitor, across hiding and across a restart
// (the places file in the data folder), on fake desktop facilities.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/desktop/window_places.hpp"
#include "app/quick/quick_commands.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/fifo_trap.hpp"

using namespace zelto;
using namespace zelto::test;
using platform::WindowPlace;

namespace {

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The app of a second run over the first one's data folder.
struct NextRun : AppFixture {
  explicit NextRun(const std::filesystem::path& data) {
    app->data_dir = [data] { return data; };
    app::install_window_handlers(app);
  }
};

}  // namespace

TEST(WindowPlaces, APlaceIsKeptInsideTheWorkArea) {
  const WindowPlace area{0, 27, 1600, 973};  // a panel across the top
  struct Case {
    const char* what;
    WindowPlace in;
    int min_width, min_height;
    WindowPlace out;
  } cases[] = {
      {"inside: unchanged", {300, 200, 860, 620}, 860, 620, {300, 200, 860, 620}},
      {"under the panel", {240, 0, 860, 620}, 860, 620, {240, 27, 860, 620}},
      {"off the right and bottom", {1500, 900, 860, 620}, 860, 620, {740, 380, 860, 620}},
      {"off the left and top", {-400, -300, 860, 620}, 860, 620, {0, 27, 860, 620}},
      {"larger than the area: shrunk", {100, 100, 2000, 1200}, 860, 620, {0, 27, 1600, 973}},
      {"a monitor gone: back on this one", {3000, 200, 860, 620}, 860, 620, {740, 200, 860, 620}},
      {"not below the minimum", {0, 27, 300, 200}, 860, 620, {0, 27, 860, 620}},
  };
  for (const Case& c : cases) EXPECT_EQ(app::clamp_place(c.in, area, c.min_width, c.min_height), c.out) << c.what;
  // An area smaller than the minimum (a small screen with a panel): the
  // window fits the area, nothing of it off screen.
  EXPECT_EQ(app::clamp_place({500, 500, 860, 620}, {0, 0, 800, 600}, 860, 620), (WindowPlace{0, 0, 800, 600}));
  EXPECT_EQ(app::clamp_place({200, 100, 1120, 760}, {0, 27, 860, 593}, 860, 620), (WindowPlace{0, 27, 860, 593}));
}

TEST(WindowPlaces, EachWindowComesBackWhereTheUserLeftItAcrossHidesAndARestart) {
  AppFixture f;
  std::filesystem::create_directories(f.tmp / "data");
  f.fake.windows->work_areas = {{0, 27, 1600, 973}};
  app::show_main_window(*f.app);
  ASSERT_FALSE(f.fake.windows->window("main")->spec.place) << "nothing remembered: the window system places it";
  f.fake.windows->user_places("main", {300, 200, 860, 620});

  for (int round = 0; round < 3; ++round) {
    app::toggle_main_window(*f.app);
    ASSERT_FALSE(f.fake.windows->is_visible("main"));
    app::toggle_main_window(*f.app);
    EXPECT_EQ(f.fake.windows->place("main"), (WindowPlace{300, 200, 860, 620})) << round;
  }
  // A window on screen is not moved by being shown again.
  f.fake.windows->user_places("main", {240, 109, 900, 640});
  f.fake.windows->clear_records();
  app::show_main_window(*f.app);
  for (const std::string& call : f.fake.windows->calls()) EXPECT_NE(call.rfind("set_place", 0), 0u) << call;

  app::show_files_window(*f.app);
  f.fake.windows->user_places("files", {20, 40, 700, 500});
  ASSERT_TRUE(f.fake.windows->user_closes("files"));  // destroyed
  app::show_files_window(*f.app);
  EXPECT_EQ(f.fake.windows->window("files")->spec.place, (WindowPlace{20, 40, 700, 500}));

  const std::filesystem::path file = f.tmp / "data" / "windows.json";
  EXPECT_EQ(text_of(file), R"({
  "files": {
    "x": 20,
    "y": 40,
    "width": 700,
    "height": 500
  },
  "main": {
    "x": 240,
    "y": 109,
    "width": 900,
    "height": 640
  }
})");
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "data" / "windows.json.tmp"));

  // The next run builds them there, inside the (now smaller) screen.
  NextRun next(f.tmp / "data");
  next.fake.windows->work_areas = {{0, 0, 1024, 740}};
  app::show_main_window(*next.app);
  app::show_files_window(*next.app);
  EXPECT_EQ(next.fake.windows->window("main")->spec.place, (WindowPlace{124, 100, 900, 640}));
  EXPECT_EQ(next.fake.windows->window("files")->spec.place, (WindowPlace{20, 40, 700, 500}));
}

// On a smaller screen a window comes back fitted into it; that place, told
// back when the window rests or hides, is not saved over the one the user
// chose on the larger screen. What the user moves or sizes there is.
TEST(WindowPlaces, APlaceFittedToASmallerScreenIsNotSavedOverTheUsersOwn) {
  AppFixture f;
  const std::filesystem::path file = f.tmp / "data" / "windows.json";
  std::filesystem::create_directories(f.tmp / "data");
  const std::string users = R"({"main":{"x":200,"y":100,"width":1120,"height":760}})";
  std::ofstream(file) << users;
  f.fake.windows->work_areas = {{0, 27, 900, 593}};
  app::show_main_window(*f.app);
  const WindowPlace fitted{0, 27, 900, 593};
  ASSERT_EQ(f.fake.windows->window("main")->spec.place, fitted);
  for (int round = 0; round < 2; ++round) {
    f.fake.windows->user_places("main", fitted);  // the shell tells where the window stands
    app::toggle_main_window(*f.app);              // hidden
    app::toggle_main_window(*f.app);              // and shown, fitted again
    EXPECT_EQ(f.fake.windows->place("main"), fitted) << round;
  }
  EXPECT_EQ(text_of(file), users) << "the fitted place was saved over the user's";

  // The next run on the larger screen finds the user's place.
  {
    NextRun next(f.tmp / "data");
    next.fake.windows->work_areas = {{0, 27, 1600, 973}};
    app::show_main_window(*next.app);
    EXPECT_EQ(next.fake.windows->window("main")->spec.place, (WindowPlace{200, 100, 1120, 760}));
  }

  // Sized by the user on the small screen, the window is kept so.
  f.fake.windows->user_places("main", {40, 27, 860, 593});
  EXPECT_NE(text_of(file), users);
  NextRun next(f.tmp / "data");
  next.fake.windows->work_areas = {{0, 27, 900, 593}};
  app::show_main_window(*next.app);
  EXPECT_EQ(next.fake.windows->window("main")->spec.place, (WindowPlace{40, 27, 860, 593}));
}

TEST(WindowPlaces, TheQuickPanelComesBackWhereItWasLeft) {
  AppFixture f;
  app::toggle_quick_panel(*f.app);
  f.fake.windows->user_places("quick", {1400, 500, 430, 560});
  app::toggle_quick_panel(*f.app);
  ASSERT_FALSE(f.fake.windows->is_visible("quick"));
  f.fake.windows->set_place("quick", {0, 0, 430, 560});  // where a window manager might map it anew
  app::toggle_quick_panel(*f.app);
  EXPECT_TRUE(f.fake.windows->is_visible("quick"));
  EXPECT_EQ(f.fake.windows->place("quick"), (WindowPlace{1400, 500, 430, 560}));
}

TEST(WindowPlaces, AFileThatIsNoPlacesFileCountsAsEmpty) {
  const std::vector<std::string> files = {
      "", "[]", "{\"main\":", "{\"main\":{\"x\":1,\"y\":2,\"width\":0,\"height\":5}}",
      "{\"main\":{\"x\":1.5,\"y\":2,\"width\":900,\"height\":700}}",
      "{\"main\":{\"x\":\"1\",\"y\":2,\"width\":900,\"height\":700}}",
      "{\"main\":{\"x\":99999999999,\"y\":2,\"width\":900,\"height\":700}}", "{\"main\":[1,2,900,700]}",
      "\xEF\xBB\xBF{}", std::string(70000, ' ') + "{\"main\":{\"x\":1,\"y\":2,\"width\":900,\"height\":700}}",
  };
  for (const std::string& text : files) {
    SCOPED_TRACE(text.substr(0, 80));
    AppFixture f;
    std::filesystem::create_directories(f.tmp / "data");
    std::ofstream(f.tmp / "data" / "windows.json") << text;
    app::show_main_window(*f.app);
    EXPECT_FALSE(f.fake.windows->window("main")->spec.place);
  }
  // A good entry beside a bad one is still used.
  AppFixture f;
  std::filesystem::create_directories(f.tmp / "data");
  std::ofstream(f.tmp / "data" / "windows.json")
      << R"({"files":{"x":"no"},"main":{"x":-20,"y":30,"width":900,"height":700}})";
  app::show_main_window(*f.app);
  EXPECT_EQ(f.fake.windows->window("main")->spec.place, (WindowPlace{0, 30, 900, 700}));
}

// A FIFO (or a link to one) where the places file goes would hold the first
// window until a writer came; it is damaged like any other non-file: logged
// once, and replaced by the next save. A link is not followed, not even to a
// good places file.
TEST(WindowPlaces, WhatIsNoRegularFileDoesNotHoldTheFirstWindow) {
  const std::string good = R"({"main":{"x":10,"y":30,"width":900,"height":700}})";
  for (const char* kind : {"fifo", "link to a fifo", "link to a places file"}) {
    SCOPED_TRACE(kind);
    AppFixture f;
    const std::filesystem::path data = f.tmp / "data", file = data / "windows.json";
    std::filesystem::create_directories(data);
    ASSERT_TRUE(make_fifo(f.tmp / "fifo"));
    std::ofstream(f.tmp / "places.json") << good;
    if (kind == std::string("fifo")) {
      ASSERT_TRUE(make_fifo(file));
    } else {
      std::filesystem::create_symlink(kind == std::string("link to a fifo") ? f.tmp / "fifo" : f.tmp / "places.json",
                                      file);
    }
    const std::filesystem::path trap = kind == std::string("fifo") ? file : f.tmp / "fifo";
    EXPECT_TRUE(returns_by_itself(trap, [&] { app::show_main_window(*f.app); }));
    EXPECT_FALSE(f.fake.windows->window("main")->spec.place);
    int logged = 0;
    for (const std::string& l : f.lines())
      logged += l.starts_with("[window] the window places are not read: read " + file.string() + ": not a regular file");
    EXPECT_EQ(logged, 1);

    f.fake.windows->user_places("main", {50, 60, 900, 700});
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(text_of(f.tmp / "places.json"), good);  // the link's target is left alone
  }
}

TEST(WindowPlaces, AFailedSaveIsLoggedAndThePlaceStillUsed) {
  AppFixture f;
  std::filesystem::create_directories(f.tmp / "data" / "windows.json");  // a folder where the file goes
  app::show_main_window(*f.app);
  f.fake.windows->user_places("main", {50, 60, 900, 700});
  bool logged = false;
  for (const std::string& l : f.lines()) logged = logged || l.starts_with("[window] cannot save the window places: ");
  EXPECT_TRUE(logged);
  app::toggle_main_window(*f.app);
  f.fake.windows->set_place("main", {0, 0, 900, 700});
  app::toggle_main_window(*f.app);
  EXPECT_EQ(f.fake.windows->place("main"), (WindowPlace{50, 60, 900, 700}));
}
