// Web-view windows under openbox on the private X server: an always-on-top
// window is above every window each time it is shown, a window hidden and
// shown again comes back where it stood at its size, whether the user sees a
// window follows minimising and covering, and an uncovered window is drawn
// again without being activated.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/linux/web_windows.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/openbox_suite.hpp"
#include "tests/desktop/support/page_fixture.hpp"
#include "tests/desktop/support/x_inspect.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::WindowPlace;

namespace {

// The client window (inside openbox's frame); it keeps its id while hidden.
unsigned long wait_for_viewable(const std::string& title) {
  std::vector<unsigned long> found;
  pump_until([&] { return !(found = viewable_windows_titled(title)).empty(); }, 20s);
  if (found.empty()) throw Error("no mapped window titled " + title);
  return found[0];
}

// Returns once openbox has handled everything asked of the X server before
// (by this process or a finished xdotool) and this process has taken in what
// openbox did meanwhile: openbox answers a window's
// _NET_REQUEST_FRAME_EXTENTS in its turn, by setting its _NET_FRAME_EXTENTS.
bool window_manager_caught_up() {
  GdkDisplay* display = gdk_display_get_default();
  gdk_display_sync(display);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const ::Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XEvent ask{};
  ask.xclient.type = ClientMessage;
  ask.xclient.window = probe;
  ask.xclient.message_type = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
  ask.xclient.format = 32;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  XSync(dpy, False);
  const bool answered = pump_until([&] { return property_values(probe, "_NET_FRAME_EXTENTS").has_value(); }, 20s);
  XDestroyWindow(dpy, probe);
  XCloseDisplay(dpy);
  gdk_display_sync(display);
  return answered && pump_until([] { return !gdk_events_pending(); }, 10s);
}

// Waits until `settled` holds, and holds still once openbox has handled what
// came before (a window manager moves a new window right after the map).
bool placed_as(const std::function<bool()>& settled) {
  return pump_until(settled, 10s) && window_manager_caught_up() && settled();
}

bool on_top(unsigned long window) {
  const std::vector<unsigned long> stacking = client_stacking();
  return !stacking.empty() && stacking.back() == window;
}

// A plain GTK window of this process standing in for another program's.
struct PlainWindow {
  explicit PlainWindow(const char* title, int width, int height, bool accept_focus = true) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_accept_focus(GTK_WINDOW(window), accept_focus);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_show_all(window);
    id = wait_for_viewable(title);
  }
  ~PlainWindow() { gtk_widget_destroy(window); }
  void present() { gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gtk_widget_get_window(window))); }
  GtkWidget* window;
  unsigned long id;
};

// A panel along the right and the bottom of the screen that keeps those
// strips to itself (its struts), leaving a work area of `width` x `height`
// at the top-left corner, as a desktop panel does on a small screen.
struct Panel {
  Panel(int width, int height) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "panel");
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(window), 10, 10);
    gtk_widget_realize(window);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    const long screen_w = screen.width, screen_h = screen.height;
    // left, right, top, bottom, then the start and end of each along its edge
    const long partial[12] = {0, screen_w - width, 0, screen_h - height, 0, 0, 0, screen_h - 1, 0, 0, 0, screen_w - 1};
    GdkWindow* gdk = gtk_widget_get_window(window);
    gdk_property_change(gdk, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(partial), 12);
    gdk_property_change(gdk, gdk_atom_intern_static_string("_NET_WM_STRUT"), gdk_atom_intern_static_string("CARDINAL"),
                        32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(partial), 4);
    gtk_widget_show(window);
  }
  ~Panel() { gtk_widget_destroy(window); }
  GtkWidget* window;
};

class WindowsUnderOpenbox : public OpenboxSuite {};

}  // namespace

// On a screen no larger than the management centre (860 x 620 at its least),
// the frameless centre fills the monitor: openbox takes such a window for an
// old-style full-screen one and stacks it above every always-on-top window
// while it has the focus, unless it is maximised.
TEST_F(WindowsUnderOpenbox, AnAlwaysOnTopWindowIsAboveEveryWindowOnEachShow) {
  for (const bool fills_screen : {false, true}) {
    SCOPED_TRACE(fills_screen ? "the centre fills the screen" : "the centre is smaller than the screen");
    PageFixture f;
    platform::WindowSpec main = PageFixture::spec("main", "ops.html");
    main.width = 860;
    main.height = 620;
    if (fills_screen) {
      main.place = WindowPlace{0, 0, 1280, 1024};
      main.min_width = 1280;
      main.min_height = 1024;
    }
    f.open(main);
    f.report(1);
    const unsigned long main_id = wait_for_viewable("Zelto test main");
    platform::WindowSpec quick = PageFixture::spec("quick", "ops.html");
    quick.width = 430;
    quick.height = 560;
    quick.focusable = false;
    quick.always_on_top = true;
    f.open(quick);
    f.report(2);
    const unsigned long quick_id = wait_for_viewable("Zelto test quick");
    ASSERT_TRUE(pump_until([&] { return on_top(quick_id); }, 10s));

    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(f.shell().hide("quick"));
      ASSERT_TRUE(pump_until([&] { return !is_mapped(quick_id); }, 10s));
      // The management centre comes to the front with the keyboard.
      ASSERT_TRUE(f.shell().focus("main"));
      ASSERT_TRUE(pump_until([&] { return active_window() == main_id && on_top(main_id); }, 10s));
      ASSERT_TRUE(f.shell().show("quick"));
      ASSERT_TRUE(pump_until([&] { return is_mapped(quick_id); }, 10s));
      EXPECT_TRUE(pump_until([&] { return on_top(quick_id); }, 10s)) << "the panel was mapped beneath";
      EXPECT_EQ(active_window(), main_id) << "the panel took the keyboard";
      // Another window brought forward stays below it.
      f.shell().focus("main");
      ASSERT_TRUE(window_manager_caught_up());
      EXPECT_TRUE(on_top(quick_id));
    }
  }
}

TEST_F(WindowsUnderOpenbox, AWindowShownAgainComesBackWhereItStoodAtItsSize) {
  // Each step hides the window, maybe puts it elsewhere from the program,
  // shows it again one way or the other, and says where it must stand.
  struct Step {
    const char* name;
    bool by_focus;                       // shown by focus (as the tray does), else by show
    std::optional<WindowPlace> put;      // placed by the program while hidden
  };
  const Step steps[] = {
      {"shown", false, std::nullopt},
      {"focused", true, std::nullopt},
      {"shown again", false, std::nullopt},
      {"put elsewhere while hidden", false, WindowPlace{100, 90, 800, 600}},
  };
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "frameless");
    PageFixture f;
    platform::WindowSpec spec = PageFixture::spec("main", "ops.html");
    spec.framed = framed;
    f.open(spec);
    f.report(1);
    const unsigned long win = wait_for_viewable("Zelto test main");
    // Moved and sized by the user (through the window manager).
    xdotool({"windowsize", std::to_string(win), "700", "520"});
    xdotool({"windowmove", std::to_string(win), "300", "200"});
    ASSERT_TRUE(placed_as([&] { return !f.placed().empty() && f.placed().back().second.width == 700; }));
    const WindowPlace left = f.placed().back().second;
    EXPECT_EQ(left.height, 520);
    const Point origin = window_origin(win);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(f.shell().hide("main"));
      ASSERT_TRUE(pump_until([&] { return !is_mapped(win); }, 10s));
      EXPECT_EQ(f.shell().place("main"), left);
      if (step.put) {
        ASSERT_TRUE(f.shell().set_place("main", *step.put));
      }
      ASSERT_TRUE(step.by_focus ? f.shell().focus("main") : f.shell().show("main"));
      const WindowPlace want = step.put.value_or(left);
      placed_as([&] {
        const Size size = window_size(win);
        const Point at = window_origin(win);
        return is_mapped(win) && size.width == want.width && size.height == want.height &&
               (step.put ? f.shell().place("main") == *step.put : at.x == origin.x && at.y == origin.y);
      });
      ASSERT_TRUE(is_mapped(win));
      EXPECT_EQ(window_size(win).width, want.width);
      EXPECT_EQ(window_size(win).height, want.height);
      if (step.put) {
        EXPECT_EQ(f.shell().place("main"), *step.put);
      } else {
        EXPECT_EQ(window_origin(win).x, origin.x);
        EXPECT_EQ(window_origin(win).y, origin.y);
      }
    }
  }
}

TEST_F(WindowsUnderOpenbox, ABuiltWindowStandsAtItsPlaceAndTheWorkAreaIsTheScreens) {
  PageFixture f;
  platform::WindowSpec spec = PageFixture::spec("files", "ops.html");
  spec.place = WindowPlace{240, 109, 620, 420};
  f.open(spec);
  f.report(1);
  const unsigned long win = wait_for_viewable("Zelto test files");
  placed_as([&] {
    return f.shell().place("files") == spec.place && window_size(win).width == 620 && window_size(win).height == 420;
  });
  EXPECT_EQ(f.shell().place("files"), spec.place);
  EXPECT_EQ(window_size(win).width, 620);
  EXPECT_EQ(window_size(win).height, 420);
  // The private screen is 1280 x 1024 without panels.
  EXPECT_EQ(f.shell().work_area({5000, 5000, 10, 10}), (WindowPlace{0, 0, 1280, 1024}));
}

// On a small screen with a panel (a work area of 860 x 593) a window whose
// minimum is 860 x 620 fits the work area, whether the window manager places
// it or it comes back to a place, at each show: its minimum gives way.
TEST_F(WindowsUnderOpenbox, AWindowWhoseMinimumExceedsTheWorkAreaFitsIt) {
  const WindowPlace area{0, 0, 860, 593};
  Panel panel(area.width, area.height);
  auto work_area = [] {
    GdkRectangle r{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &r);
    return WindowPlace{r.x, r.y, r.width, r.height};
  };
  if (!pump_until([&] { return work_area() == area; }, 10s)) {
    std::system("xprop -root _NET_WORKAREA _NET_SUPPORTED | head -c 300; xprop -name panel | grep -i strut");
    FAIL() << "openbox did not take the panel's struts: " << work_area().width << "x" << work_area().height;
  }
  for (const bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "put at a place" : "placed by the window manager");
    PageFixture f;
    platform::WindowSpec spec = PageFixture::spec("main", "ops.html");
    spec.width = 1120;
    spec.height = 760;
    spec.min_width = 860;
    spec.min_height = 620;
    if (placed) spec.place = area;
    f.open(spec);
    f.report(1);
    const unsigned long win = wait_for_viewable("Zelto test main");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      placed_as([&] {
        const Point at = window_origin(win);
        const Size size = window_size(win);
        return at.x >= area.x && at.y >= area.y && at.x + size.width <= area.x + area.width &&
               at.y + size.height <= area.y + area.height;
      });
      const Point at = window_origin(win);
      const Size size = window_size(win);
      EXPECT_GE(at.x, area.x);
      EXPECT_GE(at.y, area.y);
      EXPECT_LE(at.x + size.width, area.x + area.width) << size.width;
      EXPECT_LE(at.y + size.height, area.y + area.height) << "the bottom is off the work area: " << size.height;
      const std::optional<Size> least = min_size_hint(win);
      ASSERT_TRUE(least.has_value());
      EXPECT_EQ(least->width, 860);
      EXPECT_EQ(least->height, 593);
      ASSERT_TRUE(f.shell().hide("main"));
      ASSERT_TRUE(pump_until([&] { return !is_mapped(win); }, 10s));
      ASSERT_TRUE(f.shell().show("main"));
      ASSERT_TRUE(pump_until([&] { return is_mapped(win); }, 10s));
    }
  }
}

TEST_F(WindowsUnderOpenbox, WhetherTheUserSeesAWindowFollowsMinimisingAndCovering) {
  PageFixture f;
  f.open("main", "ops.html");
  f.report(1);
  const unsigned long win = wait_for_viewable("Zelto test main");
  ASSERT_TRUE(pump_until([&] { return f.shell().is_seen("main"); }, 10s));

  xdotool({"windowminimize", std::to_string(win)});
  EXPECT_TRUE(pump_until([&] { return !f.shell().is_seen("main"); }, 10s)) << "minimised, still seen";
  EXPECT_TRUE(f.shell().is_visible("main"));
  ASSERT_TRUE(f.shell().unminimize("main"));
  f.shell().focus("main");
  ASSERT_TRUE(pump_until([&] { return f.shell().is_seen("main"); }, 10s));

  {
    PlainWindow cover("covering window", 1280, 1024);
    EXPECT_TRUE(pump_until([&] { return !f.shell().is_seen("main"); }, 10s)) << "wholly covered, still seen";
  }
  EXPECT_TRUE(pump_until([&] { return f.shell().is_seen("main"); }, 10s));
  ASSERT_TRUE(f.shell().hide("main"));
  EXPECT_FALSE(f.shell().is_seen("main"));
  EXPECT_FALSE(f.shell().is_seen("nobody"));
}

// Without a compositor the X server keeps no pixels of a covered window: once
// uncovered, it is drawn again even though it stays inactive (WebKit answers
// the expose itself; this guards that).
TEST_F(WindowsUnderOpenbox, AnUncoveredInactiveWindowIsDrawnAgain) {
  PageFixture f;
  f.open("main", "ops.html");
  f.report(1);
  const unsigned long win = wait_for_viewable("Zelto test main");
  const fs::path shot = fs::path(ZELTO_BINARY_DIR) / "desktop-uncovered.png";
  ASSERT_TRUE(pump_until([&] { return save_screenshot(win, shot) == 2; }, 20s));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PlainWindow cover("covering window", 1280, 1024);
    ASSERT_TRUE(pump_until([&] { return !f.shell().is_seen("main"); }, 10s));
    pump_for(200ms);
    // Moved aside, the cover keeps the keyboard.
    xdotool({"windowmove", std::to_string(cover.id), "1270", "1014"});
    ASSERT_TRUE(pump_until([&] { return f.shell().is_seen("main"); }, 10s));
    ASSERT_NE(active_window(), win);
    EXPECT_TRUE(pump_until([&] { return save_screenshot(win, shot) == 2; }, 10s)) << "blank after uncovering: " << shot;
    EXPECT_NE(active_window(), win);
  }
}
