// Copies of other programs as the X11 listener reads them.
#include "tests/x11/x11_fixture.hpp"

#include <signal.h>

using namespace zelto;
using namespace zelto::platform;
using namespace zelto::ports;
using namespace zelto::test;
using namespace std::chrono_literals;

TEST_F(X11ClipboardTest, AnXclipTextIsReportedOnce) {
  start();
  auto xclip = xclip_in(file_with(std::string("hello from xclip")));
  std::optional<ClipContent> c = next_change();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ClipContent::from_text("hello from xclip"));
  expect_no_change();
}

// The owner grabs the server for its burst: the listener's requests wait
// behind all three changes. With a gap longer than the debounce, the listener
// asks who owns the clipboard while later changes are still queued for it.
TEST_F(X11ClipboardTest, OnlyTheLastOwnerOfABurstIsReported) {
  start();
  for (const char* gap : {"0", "150"}) {
    SCOPED_TRACE(std::string("gap ") + gap);
    auto burst = owner({"--target", std::string("UTF8_STRING=burst ") + gap, "--burst", "3", "--gap", gap});
    std::optional<ClipContent> c = next_change();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, ClipContent::from_text(std::string("burst ") + gap + " #3"));
    expect_no_change();
  }
}

TEST_F(X11ClipboardTest, WhatIsReadFromAnOwner) {
  start();
  const PngBytes png = pattern_png(20, 10, true);
  const std::string png_path = file_with(png);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<ClipContent> reported;
  };
  const std::vector<Case> cases = {
      {"text and an image: the text", {"--target", "UTF8_STRING=both", "--target-file", "image/png=" + png_path},
       ClipContent::from_text("both")},
      {"an image alone", {"--target-file", "image/png=" + png_path}, ClipContent::from_png(png)},
      {"text with the password hint", {"--target", "UTF8_STRING=secret", "--target", "x-kde-passwordManagerHint=secret"},
       std::nullopt},
      {"text/plain;charset=utf-8 alone", {"--target", "text/plain;charset=utf-8=plain"},
       ClipContent::from_text("plain")},
      {"invalid UTF-8 is repaired", {"--target-file", "UTF8_STRING=" + file_with(std::string("a\xff" "b"))},
       ClipContent::from_text("a\xef\xbf\xbd" "b")},
      {"cut at the first NUL", {"--target-file", "UTF8_STRING=" + file_with(std::string("ab\0cd", 5))},
       ClipContent::from_text("ab")},
      {"empty after the cut", {"--target-file", "UTF8_STRING=" + file_with(std::string("\0xyz", 4))}, std::nullopt},
      {"text of 1,048,576 bytes by INCR",
       {"--target-file", "UTF8_STRING=" + file_with(std::string(1'048'576, 'k'))},
       ClipContent::from_text(std::string(1'048'576, 'k'))},
      {"text of 1,048,577 bytes", {"--target-file", "UTF8_STRING=" + file_with(std::string(1'048'577, 'k'))},
       std::nullopt},
      {"only a target we do not take", {"--target", "STRING=latin"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto o = owner(c.args);
    if (c.reported) {
      std::optional<ClipContent> got = next_change();
      ASSERT_TRUE(got) << c.what;
      EXPECT_TRUE(*got == *c.reported) << c.what << ": " << (got->is_image() ? "<image>" : got->text.substr(0, 40));
    }
    expect_no_change(c.reported ? 300ms : 600ms);
  }
}

TEST_F(X11ClipboardTest, AStalledOwnerCostsOnlyItsOwnChange) {
  ClipboardTimings t = patient();
  t.owner_step = 2s;  // the stalled owner's step runs out, xclip's next one does not
  start(t);
  for (const char* how : {"--stall", "--stall-data"}) {
    auto stuck = owner({"--target", "UTF8_STRING=never", how});
    expect_no_change(2500ms);
    auto xclip = xclip_in(file_with(std::string("after ") + how));
    std::optional<ClipContent> c = next_change();
    ASSERT_TRUE(c) << how;
    EXPECT_EQ(*c, ClipContent::from_text(std::string("after ") + how));
  }
}

// An owner that sends one byte of its INCR transfer every 250 ms answers each
// step in time; the whole read's limit leaves it, and a copy made meanwhile is
// read while the owner is still there, still trickling.
TEST_F(X11ClipboardTest, ATricklingOwnerHoldsNoLaterCopyBack) {
  ClipboardTimings t = patient();
  t.owner_step = 5000ms;  // far above the trickle: only the whole read's limit can end it
  t.whole_read = 2000ms;
  start(t);
  auto trickler = owner({"--target", "UTF8_STRING=" + std::string(400, 't'), "--trickle", "250"});
  wait_for_line(*trickler, "incr UTF8_STRING", 20000ms);  // the listener is reading it
  auto xclip = xclip_in(file_with(std::string("made meanwhile")));
  std::optional<ClipContent> c = next_change(30000ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ClipContent::from_text("made meanwhile"));
  EXPECT_EQ(::kill(trickler->pid(), 0), 0) << "the trickler is gone";
  EXPECT_EQ(trickler->err_so_far().find("sent UTF8_STRING"), std::string::npos) << "the trickle ended";
  expect_no_change();
}

// TARGETS answered by INCR: a list of atoms in pieces is a list of targets;
// text in its place is no copy at all, and the listener goes on.
TEST_F(X11ClipboardTest, TargetsByIncrAreReadOnlyAsAtoms) {
  start();
  struct Case {
    const char* mode;
    std::optional<ClipContent> reported;
  };
  const Case cases[] = {
      {"text", std::nullopt},
      {"atoms", ClipContent::from_text("INJECTED VIA TARGETS INCR")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto o = owner({"--target", "UTF8_STRING=INJECTED VIA TARGETS INCR", "--targets-incr", c.mode});
    wait_for_line(*o, "sent TARGETS", 20000ms);
    if (c.reported) {
      std::optional<ClipContent> got = next_change();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.reported);
    }
    expect_no_change();
    auto xclip = xclip_in(file_with(std::string("after ") + c.mode));
    std::optional<ClipContent> after = next_change();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, ClipContent::from_text(std::string("after ") + c.mode));
  }
}

TEST(X11ClipboardStart, WithoutAUsableDisplayThereIsNoListener) {
  EXPECT_THROW(clipboard_thread([](ClipContent) {}, ClipboardOptions{":64999", {}}), ClipboardUnavailable);
  try {
    clipboard_thread([](ClipContent) {}, ClipboardOptions{":64999", {}});
  } catch (const ClipboardUnavailable& e) {
    EXPECT_STREQ(e.what(), "cannot open display :64999");
  }
}

TEST(X11ClipboardStart, TheProgramsStarterFollowsDisplay) {
  ::setenv("DISPLAY", "", 1);
  EXPECT_FALSE(clipboard_starter_from_env());
  try {
    clipboard_thread([](ClipContent) {});
    ADD_FAILURE() << "a listener started without a display";
  } catch (const ClipboardUnavailable& e) {
    EXPECT_STREQ(e.what(), "no display");
  }
  ::setenv("DISPLAY", ":64998", 1);
  ClipboardStarter start = clipboard_starter_from_env();
  ASSERT_TRUE(start);
  EXPECT_THROW(start([](ClipContent) {}), ClipboardUnavailable);
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(clipboard_starter_from_env());
}
