/*
 * Reads and drives the private test display through plain Xlib, apart from GDK. Most functions
 * open a Connection for the one call and close it on return. Window searches match titles from
 * _NET_WM_NAME or WM_NAME. take_image copies a window's pixels into a WindowImage for save_image
 * and find_block, and OtherXClient keeps a second connection open so its key grabs last as long as
 * it does.
 */
#include "tests/desktop/support/x_inspect.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include "core/util/error.hpp"

namespace zelto::test {

namespace {

// A connection of the test's own, so nothing here goes through GDK.
struct Connection {
  Display* dpy;
  // XOpenDisplay(nullptr) follows DISPLAY, which the desktop session points at its Xvfb.
  Connection() : dpy(XOpenDisplay(nullptr)) {
    if (!dpy) throw Error("cannot open the test display");
  }
  ~Connection() { XCloseDisplay(dpy); }
};

// A pixel of a 24-bit true-colour image as 0xRRGGBB.
std::uint32_t rgb_at(XImage* image, int x, int y) {
  // The channels are masked and recombined, so with the usual 0xff0000/0xff00/0xff masks a pixel
  // 0x00336699 gives 0x336699.
  const unsigned long px = XGetPixel(image, x, y);
  return static_cast<std::uint32_t>(((px & image->red_mask) >> 16) << 16 | ((px & image->green_mask) >> 8) << 8 |
                                    (px & image->blue_mask));
}

std::string window_name(Display* dpy, ::Window w) {
  // Reads UTF8_STRING _NET_WM_NAME first, then falls back to WM_NAME; a window with neither gives
  // "".
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    // The property is 8-bit, so n is its length in bytes.
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(dpy, w, &plain) && plain) {
    name = plain;
    XFree(plain);
  }
  return name;
}

}  // namespace

std::vector<unsigned long> windows_titled(const std::string& title) {
  Connection c;
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  std::vector<unsigned long> out;
  // Only the root's direct children are checked, not their descendants.
  if (!XQueryTree(c.dpy, DefaultRootWindow(c.dpy), &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i)
    if (window_name(c.dpy, children[i]) == title) out.push_back(children[i]);
  if (children) XFree(children);
  return out;
}

namespace {

// Windows come and go while the tree is walked (menus, tooltips, a panel
// hiding): a request about one that is gone fails with BadWindow, which here
// only means "not this one". The handler is swapped for the walk alone.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void viewable_below(Display* dpy, ::Window w, const std::string& title, std::vector<unsigned long>& out) {
  XWindowAttributes attrs{};
  // Unviewable windows are skipped together with their subtrees. A window that has gone meanwhile
  // fails here quietly under ignore_x_error.
  if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) return;
  if (window_name(dpy, w) == title) out.push_back(w);
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) viewable_below(dpy, children[i], title, out);
  if (children) XFree(children);
}

}  // namespace

std::vector<unsigned long> viewable_windows_titled(const std::string& title) {
  Connection c;
  // The first sync sends errors from earlier requests to the old handler. The last one collects
  // the walk's errors into ignore_x_error before the handler is restored.
  XSync(c.dpy, False);
  auto old = XSetErrorHandler(ignore_x_error);
  std::vector<unsigned long> out;
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(c.dpy, DefaultRootWindow(c.dpy), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) viewable_below(c.dpy, children[i], title, out);
    if (children) XFree(children);
  }
  XSync(c.dpy, False);
  XSetErrorHandler(old);
  return out;
}

unsigned long active_window() {
  Connection c;
  Atom active = XInternAtom(c.dpy, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  unsigned long window = 0;
  // Xlib returns 32-bit property data as an array of long. The result is 0 when no active window
  // is set.
  if (XGetWindowProperty(c.dpy, DefaultRootWindow(c.dpy), active, 0, 1, False, XA_WINDOW, &type, &format, &n,
                         &after, &data) == Success &&
      data && n == 1 && format == 32)
    window = static_cast<unsigned long>(reinterpret_cast<long*>(data)[0]);
  if (data) XFree(data);
  return window;
}

std::vector<unsigned long> client_stacking() {
  unsigned long root = 0;
  {
    Connection c;
    root = DefaultRootWindow(c.dpy);
  }
  std::vector<unsigned long> out;
  // A missing property gives an empty list. At most 64 values are read, so at most 64 windows come
  // back.
  for (long v : property_values(root, "_NET_CLIENT_LIST_STACKING").value_or(std::vector<long>{}))
    out.push_back(static_cast<unsigned long>(v));
  return out;
}

bool is_mapped(unsigned long window) {
  Connection c;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.dpy, window, &attrs)) return false;
  return attrs.map_state == IsViewable;
}

std::optional<std::vector<long>> property_values(unsigned long window, const std::string& name) {
  Connection c;
  Atom atom = XInternAtom(c.dpy, name.c_str(), False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // A type of None means the property is absent. A property that is not 32-bit gives an empty
  // vector rather than nullopt.
  if (XGetWindowProperty(c.dpy, window, atom, 0, 64, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success ||
      !data || type == None)
    return std::nullopt;
  std::vector<long> values;
  if (format == 32)
    for (unsigned long i = 0; i < n; ++i) values.push_back(reinterpret_cast<long*>(data)[i]);
  XFree(data);
  return values;
}

Size window_size(unsigned long window) {
  Connection c;
  XWindowAttributes attrs{};
  // On failure attrs stays zeroed and the size is 0 x 0.
  XGetWindowAttributes(c.dpy, window, &attrs);
  return {attrs.width, attrs.height};
}

Point window_origin(unsigned long window) {
  Connection c;
  int x = 0, y = 0;
  ::Window child;
  // This is the origin of the window itself in root coordinates, inside any frame a window manager
  // adds.
  XTranslateCoordinates(c.dpy, window, DefaultRootWindow(c.dpy), 0, 0, &x, &y, &child);
  return {x, y};
}

std::optional<Size> min_size_hint(unsigned long window) {
  Connection c;
  XSizeHints hints{};
  long supplied = 0;
  // Returns nullopt when there are no normal hints or they set no minimum size.
  if (!XGetWMNormalHints(c.dpy, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return Size{hints.min_width, hints.min_height};
}

bool frameless(unsigned long window) {
  // No property, or fewer than three values, counts as framed.
  auto motif = property_values(window, "_MOTIF_WM_HINTS");
  // flags bit 1: the decorations field is given; 0 there means none.
  return motif && motif->size() >= 3 && ((*motif)[0] & 2) && (*motif)[2] == 0;
}

// Yields a line such as "640x480 min 320x240 frameless".
std::string window_facts(unsigned long window) {
  const Size size = window_size(window);
  const std::optional<Size> min = min_size_hint(window);
  return std::to_string(size.width) + "x" + std::to_string(size.height) + " min " +
         (min ? std::to_string(min->width) + "x" + std::to_string(min->height) : std::string("none")) + " " +
         (frameless(window) ? "frameless" : "framed");
}

void send_delete_request(unsigned long window) {
  Connection c;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // This is the WM_PROTOCOLS message a window manager sends on close. It goes straight to the
  // window with no event mask, so only the window's owner receives it.
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.dpy, window, False, NoEventMask, &ev);
  // Flushed because the connection closes on return.
  XFlush(c.dpy);
}

WindowImage take_image(unsigned long window) {
  Connection c;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.dpy, window, &attrs)) throw Error("no such window");
  // Copies the whole window from its own origin. XGetImage returns null when it cannot, e.g. for
  // an unmapped window.
  XImage* x_image = XGetImage(c.dpy, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!x_image) throw Error("XGetImage failed");
  struct Free {
    void operator()(XImage* i) const { XDestroyImage(i); }
  };
  // Frees the XImage even if copying the pixels throws.
  std::unique_ptr<XImage, Free> hold(x_image);
  WindowImage image;
  image.width = attrs.width;
  image.height = attrs.height;
  image.pixels.reserve(static_cast<std::size_t>(attrs.width) * attrs.height);
  // Rows come in order, so pixel (x, y) ends up at index y * width + x.
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) image.pixels.push_back(rgb_at(x_image, x, y));
  return image;
}

int save_image(const WindowImage& image, const std::filesystem::path& png) {
  std::filesystem::create_directories(png.parent_path());
  FILE* f = std::fopen(png.c_str(), "wb");
  if (!f) throw Error("cannot write " + png.string());
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports errors by jumping back here, and the writer and file are freed before the
  // throw.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    std::fclose(f);
    throw Error("PNG encoding failed");
  }
  png_init_io(p, f);
  // Each pixel is stored as 8-bit RGB.
  png_set_IHDR(p, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<unsigned char> row(static_cast<std::size_t>(image.width) * 3);
  // The return value is not a colour count. It is 1 when every pixel equals the first one (an
  // empty image too) and 2 otherwise, which tells a blank image from one with content.
  const std::uint32_t first = image.pixels.empty() ? 0 : image.pixels.front();
  int colours = 1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t px = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      if (px != first) colours = 2;
      row[x * 3] = static_cast<unsigned char>(px >> 16);
      row[x * 3 + 1] = static_cast<unsigned char>(px >> 8);
      row[x * 3 + 2] = static_cast<unsigned char>(px);
    }
    png_write_row(p, row.data());
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  std::fclose(f);
  return colours;
}

int save_screenshot(unsigned long window, const std::filesystem::path& png) {
  return save_image(take_image(window), png);
}

std::optional<Point> find_block(const WindowImage& image, std::uint32_t rgb, int width, int height, Area area) {
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  // The search area is clipped to the image; a clipped area smaller than the block gives nullopt.
  const int x1 = std::min(area.x + area.width, image.width), y1 = std::min(area.y + area.height, image.height);
  if (x1 - x0 < width || y1 - y0 < height) return std::nullopt;
  const int w = x1 - x0, h = y1 - y0;
  auto at = [&](int x, int y) { return image.pixels[static_cast<std::size_t>(y0 + y) * image.width + x0 + x]; };
  // run[y][x]: how many pixels of the colour end at (x, y) in row y.
  std::vector<int> run(static_cast<std::size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A run counts matching pixels ending at x: matches at x = 3, 4, 5 give runs 1, 2, 3.
      if (at(x, y) == rgb) run[y * w + x] = (x ? run[y * w + x - 1] : 0) + 1;
    }
  // Each (x, y) is tried as a block's bottom-right corner, which needs runs of at least width in
  // the height rows ending at y. The first hit in row order gives the block's centre: width 10,
  // height 4, corner (20, 13) in an area at 0 give (15, 11).
  for (int y = height - 1; y < h; ++y)
    for (int x = width - 1; x < w; ++x) {
      bool all = true;
      for (int k = 0; k < height && all; ++k) all = run[(y - k) * w + x] >= width;
      if (all) return Point{x0 + x - width / 2, y0 + y - height / 2};
    }
  return std::nullopt;
}

std::optional<Point> find_block(unsigned long window, std::uint32_t rgb, int width, int height, Area area) {
  return find_block(take_image(window), rgb, width, height, area);
}

// A second connection of its own, so its grabs belong to another client and hold until it is
// destroyed.
OtherXClient::OtherXClient() : dpy_(XOpenDisplay(nullptr)) {
  if (!dpy_) throw Error("cannot open the test display");
}

OtherXClient::~OtherXClient() { XCloseDisplay(static_cast<Display*>(dpy_)); }

bool OtherXClient::grab_key(const std::string& keysym, unsigned mods) {
  Display* dpy = static_cast<Display*>(dpy_);
  // Static because an Xlib error handler is a plain function and the lambda cannot capture.
  static int last_error;
  last_error = 0;
  // The first sync sends earlier errors to the old handler. The sync after XGrabKey brings its
  // error, such as BadAccess when another client holds the key, to this handler before it is
  // swapped back.
  XSync(dpy, False);
  auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
    last_error = e->error_code;
    return 0;
  });
  XGrabKey(dpy, XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str())), mods, DefaultRootWindow(dpy), False,
           GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  XSetErrorHandler(old);
  // True when the grab raised no error.
  return last_error == 0;
}

}  // namespace zelto::test
