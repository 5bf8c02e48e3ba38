#pragma once
// Looks at the private X server from outside, as a window manager or a
// screenshot tool would: windows by title, their properties, their pixels.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelto::test {

// Top-level client windows (with WM_STATE or mapped, either) whose
// _NET_WM_NAME or WM_NAME equals `title`.
std::vector<unsigned long> windows_titled(const std::string& title);
bool is_mapped(unsigned long window);
// Viewable windows of this title anywhere in the tree, also inside a window
// manager's frames; windows that vanish during the walk are passed over.
std::vector<unsigned long> viewable_windows_titled(const std::string& title);
// The window the window manager names active (_NET_ACTIVE_WINDOW), 0 for none.
unsigned long active_window();
// The window manager's client windows, bottom to top (_NET_CLIENT_LIST_STACKING).
std::vector<unsigned long> client_stacking();
// The 32-bit values of a property, or none when the window lacks it.
std::optional<std::vector<long>> property_values(unsigned long window, const std::string& name);
struct Size {
  int width = 0, height = 0;
};
Size window_size(unsigned long window);
struct Point {
  int x = 0, y = 0;
};
// Where the window lies on the screen.
Point window_origin(unsigned long window);
// WM_NORMAL_HINTS minimum size, when set.
std::optional<Size> min_size_hint(unsigned long window);
// Whether _MOTIF_WM_HINTS asks for no system decorations at all.
bool frameless(unsigned long window);
// What a window manager is told about a window's size, in one line for
// comparing: "WxH min WxH frameless|framed".
std::string window_facts(unsigned long window);
// Sends WM_DELETE_WINDOW as a window manager's close button does.
void send_delete_request(unsigned long window);

// The window's pixels at one moment, 0xRRGGBB row by row, so that what a
// test checks of one frame is all of the same frame.
struct WindowImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};
WindowImage take_image(unsigned long window);

// Saves the image (the window's pixels now) as a PNG; returns how many
// colours it found (up to 2: one means a blank picture).
int save_image(const WindowImage& image, const std::filesystem::path& png);
int save_screenshot(unsigned long window, const std::filesystem::path& png);

// An area of a window, in its own pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The centre of the topmost (then leftmost) block of `width` x `height` pixels
// all of the colour 0xRRGGBB that lies inside `area` of the image (of the
// window now); none when there is no such block. Finds what a page drew where
// no layout is known.
std::optional<Point> find_block(const WindowImage& image, std::uint32_t rgb, int width, int height, Area area);
std::optional<Point> find_block(unsigned long window, std::uint32_t rgb, int width, int height, Area area);

// Another X client, as another program would be: it can hold passive key
// grabs on the root window. Modifier masks are the core protocol's.
inline constexpr unsigned X_SHIFT = 1u << 0, X_LOCK = 1u << 1, X_CONTROL = 1u << 2, X_MOD1 = 1u << 3,
                          X_MOD4 = 1u << 6;
class OtherXClient {
 public:
  OtherXClient();
  ~OtherXClient();
  OtherXClient(const OtherXClient&) = delete;
  OtherXClient& operator=(const OtherXClient&) = delete;
  // Grabs the key of a keysym name ("t") with these modifiers; true when
  // the server granted it.
  bool grab_key(const std::string& keysym, unsigned mods);

 private:
  void* dpy_;
};

}  // namespace zelto::test
