#pragma once
// The desktop facilities the shell stands on: the UI thread, web-view windows,
// the tray, global shortcuts and dialogs. The shell's logic only calls these
// interfaces; platform/linux/ implements them with GTK 3, WebKitGTK,
// libayatana-appindicator3 and Xlib, platform/fake/ in memory for tests.
//
// Threads: every member of WindowShell, Tray, Shortcuts and Dialogs is called
// on the UI thread only; post_ui is the way there from any other thread.
// Callbacks the shell registers are invoked on the UI thread.
//
// A window's page talks to the program in bridge frames, compact JSON texts
// described in app/ipc/bridge_frames.hpp; a window acts on the page's
// {"k":"window",...} frames itself and hands every other frame on. A frame
// text is handed to the page as data (a function argument), never spliced
// into script source.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foreground.hpp"

namespace zelto::platform {

// The UI thread's loop: a GTK main loop when a display could be opened, else a
// plain GLib main loop (headless: no windows, tray, dialogs or shortcuts).
class UiLoop {
 public:
  virtual ~UiLoop() = default;
  // True when windows, tray, dialogs and shortcuts are available.
  virtual bool has_display() const = 0;
  // Runs fn on the UI thread, after everything posted before it. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // True on the thread that runs the loop.
  virtual bool on_ui_thread() const = 0;
  // Runs the loop on the calling thread until quit; returns the exit status.
  virtual int run() = 0;
  // Ends run() with this status. Any thread.
  virtual void quit(int status) = 0;
};

// A window's place on the screen: the top-left corner of its frame (root
// coordinates, logical pixels) and its inner size.
struct WindowPlace {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

struct WindowSpec {
  std::string label;        // "main", "files", "quick"
  std::string page;         // file name under web/, e.g. "index.html"
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;      // minimum inner size
  bool framed = true;       // false: no system title bar or frame, still resizable at the edges
  bool focusable = true;    // false: never takes the keyboard focus when shown
  bool always_on_top = false;
  // A tool window (_NET_WM_WINDOW_TYPE_UTILITY): no taskbar button, no pager
  // or Alt+Tab entry.
  bool utility = false;
  bool visible = true;      // shown at once
  // Where to build it (its size replaces width and height); none: the
  // window system places it.
  std::optional<WindowPlace> place{};
  // Hidden, the window keeps only its native frame: the page and the process
  // that runs it go, and showing it again loads the page anew (it finds its
  // state in the program and in its local storage).
  bool release_page_when_hidden = false;
  // With the above: how long the window stays hidden before its page goes
  // (zero: at once), so a window shown often keeps its page between uses.
  // A page that holds work the user has not finished (its "holdPage" window
  // op) is kept until it lets go.
  std::chrono::milliseconds release_page_after{0};
  // The page says when it has drawn what it is to show (its "ready" window
  // op): a window with a new page is mapped then, not as soon as it loaded.
  bool page_says_ready = false;
};

// Web-view windows by label. Pages are served from the program's embedded
// web/ files; each window's page talks to the program through bridge frames.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Builds and (when spec.visible) shows the window; an error text on failure.
  virtual std::optional<std::string> create(const WindowSpec& spec) = 0;
  virtual bool exists(const std::string& label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual bool is_visible(const std::string& label) const = 0;
  // Whether the user sees the window: shown, not minimised and not wholly
  // covered by other windows (as far as the window system tells).
  virtual bool is_seen(const std::string& label) const = 0;
  // Where the window is, or where it was when last hidden; none when it does
  // not exist.
  virtual std::optional<WindowPlace> place(const std::string& label) const = 0;
  // Moves and sizes the window; a hidden one comes back there when shown.
  virtual bool set_place(const std::string& label, const WindowPlace& place) = 0;
  // The work area (the monitor less its panels) of the monitor that holds
  // the centre of `near`, or of the nearest one; none without a screen.
  virtual std::optional<WindowPlace> work_area(const WindowPlace& near) const = 0;
  // Each returns false when the window does not exist or the call failed.
  virtual bool show(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  // A close request, as if the user closed it (on_close_requested decides).
  virtual bool request_close(const std::string& label) = 0;
  // Destroys the window without asking.
  virtual bool destroy(const std::string& label) = 0;
  virtual bool set_focusable(const std::string& label, bool focusable) = 0;
  // Sends one program -> page frame to that window's page (dropped when the
  // window is gone or its page is not the program's own).
  virtual void send_frame(const std::string& label, const std::string& frame) = 0;
  // Drags files (file URIs, as text/uri-list, copy only) out of the window
  // while the pointer's first button is down. `done` gets false at once when
  // the button is up, the window does not exist or a drag of it runs
  // already, and true once the drag ended (dropped or not). A window
  // destroyed during the drag drops `done` without calling it.
  virtual void drag_files(const std::string& label, const std::vector<std::string>& uris,
                          std::function<void(bool dragged)> done) {
    (void)label;
    (void)uris;
    done(false);
  }
  // True when one of the program's windows (not the clipboard listener) owns
  // the clipboard, as after a copy in a page. Its value is then only
  // readable by running this loop.
  virtual bool owns_clipboard() const { return false; }
  // Puts a text on the PRIMARY selection, served from the UI thread until
  // another program selects something; false when it could not.
  virtual bool set_primary_text(const std::string& /*text*/) { return false; }

  struct Handlers {
    // A page -> program frame from the window's own page.
    std::function<void(const std::string& label, const std::string& frame)> on_frame;
    // The user (or request_close) asks to close; return true to let it close.
    std::function<bool(const std::string& label)> on_close_requested;
    // The window is gone; its label is free again.
    std::function<void(const std::string& label)> on_destroyed;
    // The user moved or sized the window (told once it rests), or it is
    // hidden or destroyed where it stands.
    std::function<void(const std::string& label, const WindowPlace& place)> on_placed;
  };
  virtual void set_handlers(Handlers handlers) = 0;
};

struct TrayItem {
  enum class Kind { item, check, separator, submenu };
  Kind kind = Kind::item;
  std::string id;      // reported by on_menu; empty for separators and submenus
  std::string label;
  bool checked = false;
  std::vector<TrayItem> children;  // submenu only
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon with its menu; an error text on failure.
  virtual std::optional<std::string> create(const std::vector<TrayItem>& menu, const std::string& icon_png_path,
                                            const std::string& tooltip) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_checked(const std::string& id, bool checked) = 0;

  struct Handlers {
    std::function<void(const std::string& id)> on_menu;
    // The host's activation of the icon itself (left click where the host
    // reports it, middle click on an indicator).
    std::function<void()> on_activate;
  };
  virtual void set_handlers(Handlers handlers) = 0;
};

// Global shortcuts. An accelerator is "Mod+...+Key": modifiers Alt, Control,
// Shift, Super; the key a KeyboardEvent.code name (KeyA, Digit1, F1..F24,
// Space, Enter, ...).
class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // An error text naming the shortcut when it cannot be grabbed (taken by
  // another client, unknown key, already registered).
  virtual std::optional<std::string> register_shortcut(const std::string& accelerator) = 0;
  virtual void unregister_shortcut(const std::string& accelerator) = 0;
  virtual void set_handler(std::function<void(const std::string& accelerator, bool pressed)> handler) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Local paths, or nullopt when cancelled. Never blocks the loop.
  using Result = std::function<void(std::optional<std::vector<std::string>> paths)>;
  virtual void pick_files(const std::string& title, Result done) = 0;
  virtual void pick_file(const std::string& title, const std::string& filter_name,
                         const std::vector<std::string>& filter_patterns, const std::string& start_folder,
                         Result done) = 0;
  virtual void pick_folder(const std::string& title, Result done) = 0;
  // An information box with one OK button. Any thread; does not wait.
  virtual void message_box(const std::string& title, const std::string& text) = 0;
};

struct Desktop {
  std::shared_ptr<UiLoop> ui;
  std::shared_ptr<WindowShell> windows;  // null when headless
  std::shared_ptr<Tray> tray;            // null when headless
  std::shared_ptr<Shortcuts> shortcuts;  // null when headless
  std::shared_ptr<Dialogs> dialogs;      // null when headless
  // Other programs' windows and typing into them, on a connection of its own
  // (any thread); null when headless.
  std::shared_ptr<ForegroundWindows> foreground;
  // Each call makes a watch or a grab on a new connection of its own, for the
  // thread that runs it; empty when headless.
  std::function<std::shared_ptr<ForegroundWatch>()> foreground_watch;
  std::function<std::shared_ptr<SuperVGrab>()> super_v_grab;
};

}  // namespace zelto::platform
