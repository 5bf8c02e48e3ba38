/*
 * Provides three X11 services: queries on the foreground window, a watcher for active-window
 * changes, and a Super+V key grab. Each service opens its own Connection. XForegroundWindows
 * answers every query on its connection under one mutex. XForegroundWatch selects root property
 * changes on one connection and asks an XForegroundWindows of its own for the active window.
 * XSuperVGrab reads key events by polling the XCB socket together with a self-pipe, and wake() or
 * stop() on another thread ends a blocked wait. The factories return null when a service could not
 * connect.
 */
#include "platform/linux/x_foreground.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include "platform/linux/x_shortcuts.hpp"

namespace zelto::platform::linux_desktop {

namespace {

// XCB replies are allocated with malloc and must be released with free; this pointer does that
// when it leaves scope, and a failed request leaves it empty.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// One connection: Xlib for XTest and the keyboard map, XCB (owning the event
// queue) for everything else.
class Connection {
 public:
  // If XOpenDisplay fails, every member stays null or zero and ok() is false. Handing the event
  // queue to XCB means events are read with xcb_wait_for_event or xcb_poll_for_event, not through
  // Xlib.
  explicit Connection(const std::string& display) {
    dpy_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy_) return;
    c_ = XGetXCBConnection(dpy_);
    XSetEventQueueOwner(dpy_, XCBOwnsEventQueue);
    root_ = static_cast<xcb_window_t>(DefaultRootWindow(dpy_));
  }
  ~Connection() {
    // Closing a connection the server already dropped would run Xlib's I/O
    // error handler, which ends the process: a dead one is left as it is.
    if (dpy_ && !xcb_connection_has_error(c_)) XCloseDisplay(dpy_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return dpy_ && !xcb_connection_has_error(c_); }
  Display* dpy() const { return dpy_; }
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }

  // Passing only_if_exists as 0 creates the atom when the server lacks it. This costs one round
  // trip, and a failed request yields NONE.
  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes, its type and its format; nullopt when the window is
  // not a window (or the request failed). An unset property gives type NONE.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };
  // The length is counted in 32-bit units, so at most 1<<16 units (256 KiB) are read and longer
  // values are cut off. When `type` does not match, the server reports the actual type and sends
  // no value, which title() relies on.
  std::optional<Property> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type = XCB_ATOM_ANY) {
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, type, 0, 1 << 16), &error));
    std::free(error);
    if (!reply) return std::nullopt;
    Property p;
    p.type = reply->type;
    p.format = reply->format;
    const int len = xcb_get_property_value_length(reply.get());
    // A negative length is treated as zero.
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), len > 0 ? len : 0);
    return p;
  }

  // Only format-32 properties are accepted; any other format gives an empty vector. Trailing bytes
  // short of four are dropped, so 8 bytes give two values.
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t name) {
    std::vector<std::uint32_t> out;
    auto p = property(w, name);
    if (!p || p->format != 32) return out;
    out.resize(p->bytes.size() / 4);
    std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
    return out;
  }

  // Waits for the server to process the request. The cookie must come from a _checked call, and
  // the result is true only if no error came back.
  bool checked(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
  }

  // nullopt when the tree query fails, for instance because the window is gone.
  std::optional<xcb_window_t> parent(xcb_window_t w) {
    auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    if (!tree) return std::nullopt;
    return tree->parent;
  }

  // Both None and PointerRoot are reported as XCB_NONE, so callers see a single "no focus" value.
  xcb_window_t input_focus() {
    auto reply = own(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!reply || reply->focus == XCB_NONE || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return XCB_NONE;
    return reply->focus;
  }

 private:
  Display* dpy_ = nullptr;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// Each byte of 0x80 or more becomes two UTF-8 bytes: 0xE9 becomes 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// Atoms are interned once at construction. If the connection failed they stay 0 and ok() is false.
// res_ is the X-Resource extension data that process_id uses.
class XForegroundWindows final : public ForegroundWindows {
 public:
  explicit XForegroundWindows(const std::string& display) : x_(display) {
    if (!x_.ok()) return;
    net_supported_ = x_.atom("_NET_SUPPORTED");
    net_active_ = x_.atom("_NET_ACTIVE_WINDOW");
    net_wm_name_ = x_.atom("_NET_WM_NAME");
    net_wm_pid_ = x_.atom("_NET_WM_PID");
    net_wm_type_ = x_.atom("_NET_WM_WINDOW_TYPE");
    wm_state_ = x_.atom("WM_STATE");
    utf8_ = x_.atom("UTF8_STRING");
    res_ = xcb_get_extension_data(x_.c(), &xcb_res_id);
  }
  bool ok() const { return x_.ok(); }

  // When the window manager advertises _NET_ACTIVE_WINDOW, the root property is read, and 0 is
  // returned if it is unset. Otherwise the top-level ancestor of the input focus is used. Support
  // is re-checked on each call, so a window manager that starts or exits later is followed.
  NativeWindow active_window() override {
    std::lock_guard lock(mutex_);
    if (wm_names_active()) {
      std::vector<std::uint32_t> v = x_.cardinals(x_.root(), net_active_);
      return v.empty() ? 0 : v[0];
    }
    return top_level(x_.input_focus());
  }

  // Climbs from the focus window toward the root. The focus window itself is returned when
  // `target` is that window or one of its ancestors. The result is 0 when focus is elsewhere, when
  // there is no focus, or when a tree query fails.
  NativeWindow focused_child(NativeWindow target) override {
    std::lock_guard lock(mutex_);
    const xcb_window_t focus = x_.input_focus();
    for (xcb_window_t w = focus; w != XCB_NONE && w != x_.root();) {
      if (w == target) return focus;
      std::optional<xcb_window_t> up = x_.parent(w);
      if (!up) return 0;
      w = *up;
    }
    return 0;
  }

  bool is_visible_window(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    return visible(window);
  }

  // First asks the X-Resource extension for the local client PID of the window's owner and takes
  // the first value carrying that mask. Without the extension or an answer, it falls back to the
  // client-set _NET_WM_PID, and returns 0 when neither is known.
  std::uint32_t process_id(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    if (window == 0) return 0;
    if (res_ && res_->present) {
      xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(window), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      xcb_generic_error_t* error = nullptr;
      auto reply = own(xcb_res_query_client_ids_reply(x_.c(), xcb_res_query_client_ids(x_.c(), 1, &spec), &error));
      std::free(error);
      if (reply) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
          if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
          if (xcb_res_client_id_value_value_length(it.data) >= 1) return *xcb_res_client_id_value_value(it.data);
        }
      }
    }
    std::vector<std::uint32_t> pid = x_.cardinals(static_cast<xcb_window_t>(window), net_wm_pid_);
    return pid.empty() ? 0 : pid[0];
  }

  // _NET_WM_NAME is requested as UTF8_STRING. A type mismatch or an empty value falls through to
  // WM_NAME of any type. STRING is Latin-1 and gets converted, while other types are returned as
  // raw bytes. An unset WM_NAME yields an empty string, and a failed request on either property
  // yields nullopt.
  std::optional<std::string> title(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    if (window == 0) return std::nullopt;
    auto net = x_.property(static_cast<xcb_window_t>(window), net_wm_name_, utf8_);
    if (!net) return std::nullopt;
    if (net->type == utf8_ && !net->bytes.empty()) return net->bytes;
    auto plain = x_.property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_NAME);
    if (!plain) return std::nullopt;
    if (plain->type == XCB_ATOM_STRING) return latin1_to_utf8(plain->bytes);
    return plain->bytes;
  }

  std::optional<std::string> class_name(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    if (window == 0) return std::nullopt;
    auto p = x_.property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // An unset WM_CLASS reports type NONE and is treated as no class.
    if (!p || p->type == XCB_ATOM_NONE) return std::nullopt;
    // "instance\0class\0"
    const std::size_t nul = p->bytes.find('\0');
    // With no NUL there is no second string. A value of "foo\0" yields an empty class.
    if (nul == std::string::npos) return std::nullopt;
    std::string cls = p->bytes.substr(nul + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return cls;
  }

  // Costs one atom-name round trip per listed type. The EWMH prefix is stripped, so
  // _NET_WM_WINDOW_TYPE_DIALOG gives "DIALOG", and names without the prefix are kept whole.
  std::vector<std::string> window_types(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    if (window == 0) return types;
    constexpr std::string_view prefix = "_NET_WM_WINDOW_TYPE_";
    for (std::uint32_t a : x_.cardinals(static_cast<xcb_window_t>(window), net_wm_type_)) {
      auto name = own(xcb_get_atom_name_reply(x_.c(), xcb_get_atom_name(x_.c(), a), nullptr));
      if (!name) continue;
      std::string text(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
      types.push_back(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
    }
    return types;
  }

  bool activate(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    const auto w = static_cast<xcb_window_t>(window);
    if (window == 0 || !exists(w)) return false;
    // The message goes to the root with the substructure masks that the window manager listens on.
    // The result only says the send succeeded, not that the window manager activated the window.
    if (wm_names_active()) {
      // Source indication 2 (a pager): focus-stealing prevention lets it through.
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = w;
      ev.type = net_active_;
      ev.data.data32[0] = 2;
      // The timestamp is CurrentTime, and data32[2] (the requestor's active window) is none.
      ev.data.data32[1] = XCB_CURRENT_TIME;
      ev.data.data32[2] = 0;
      return x_.checked(xcb_send_event_checked(
          x_.c(), 0, x_.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
          reinterpret_cast<const char*>(&ev)));
    }
    // Without an EWMH window manager, the window is mapped, raised and focused directly. Each `&&
    // ok` comes after the call, so all three requests are always tried, and the result is true
    // only if all succeeded.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    bool ok = x_.checked(xcb_map_window_checked(x_.c(), w));
    ok = x_.checked(xcb_configure_window_checked(x_.c(), w, XCB_CONFIG_WINDOW_STACK_MODE, &above)) && ok;
    ok = x_.checked(xcb_set_input_focus_checked(x_.c(), XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME)) && ok;
    return ok;
  }

  bool focus(NativeWindow window) override {
    std::lock_guard lock(mutex_);
    if (window == 0) return false;
    // No existence check is made: a bad window shows up as an X error and returns false.
    return x_.checked(xcb_set_input_focus_checked(x_.c(), XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window),
                                                  XCB_CURRENT_TIME));
  }

  // Sends a release for each of the eight modifier keysyms whatever their state. The count covers
  // fake events XTest accepted, with keysyms lacking a keycode skipped. XSync waits until the
  // server has the events before returning.
  unsigned release_modifiers() override {
    std::lock_guard lock(mutex_);
    unsigned sent = 0;
    for (KeySym sym : {XK_Super_L, XK_Super_R, XK_Alt_L, XK_Alt_R, XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R})
      sent += key(sym, false);
    XSync(x_.dpy(), False);
    return sent;
  }

  unsigned paste_keys(bool down, PasteKeys keys) override {
    std::lock_guard lock(mutex_);
    std::vector<KeySym> syms;
    switch (keys) {
      case PasteKeys::ctrl_v: syms = {XK_Control_L, XK_v}; break;
      case PasteKeys::ctrl_shift_v: syms = {XK_Control_L, XK_Shift_L, XK_v}; break;
      case PasteKeys::shift_insert: syms = {XK_Shift_L, XK_Insert}; break;
    }
    // Presses go modifiers first, and releases are reversed so the key comes up before its
    // modifiers; for ctrl_shift_v the release order is v, Shift, Control.
    if (!down) std::reverse(syms.begin(), syms.end());
    unsigned sent = 0;
    for (KeySym sym : syms) sent += key(sym, down);
    XSync(x_.dpy(), False);
    return sent;
  }

 private:
  // True only when the root's _NET_SUPPORTED lists _NET_ACTIVE_WINDOW; with no window manager the
  // list is empty.
  bool wm_names_active() {
    std::vector<std::uint32_t> supported = x_.cardinals(x_.root(), net_supported_);
    return std::find(supported.begin(), supported.end(), net_active_) != supported.end();
  }

  // A window counts as existing when its attributes can be fetched.
  bool exists(xcb_window_t w) {
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_get_window_attributes_reply(x_.c(), xcb_get_window_attributes(x_.c(), w), &error));
    std::free(error);
    return reply != nullptr;
  }

  // A window counts as visible when it is viewable, or when it is unmapped but marked iconic in
  // WM_STATE; a withdrawn or vanished window counts as not visible.
  bool visible(NativeWindow window) {
    if (window == 0) return false;
    const auto w = static_cast<xcb_window_t>(window);
    xcb_generic_error_t* error = nullptr;
    auto attrs = own(xcb_get_window_attributes_reply(x_.c(), xcb_get_window_attributes(x_.c(), w), &error));
    std::free(error);
    if (!attrs) return false;
    if (attrs->map_state == XCB_MAP_STATE_VIEWABLE) return true;
    // Iconified by the window manager: WM_STATE says IconicState (3).
    std::vector<std::uint32_t> state = x_.cardinals(w, wm_state_);
    return !state.empty() && state[0] == 3;
  }

  // The child of the root that holds `w`.
  NativeWindow top_level(xcb_window_t w) {
    // Returns 0 for XCB_NONE, for the root itself, or when a tree query fails on the way up.
    while (w != XCB_NONE && w != x_.root()) {
      std::optional<xcb_window_t> up = x_.parent(w);
      if (!up) return 0;
      if (*up == x_.root()) return w;
      w = *up;
    }
    return 0;
  }

  // Returns 0 for a keysym with no keycode on this keyboard map. XTest returns nonzero when it
  // queued the event, and CurrentTime means no delay.
  unsigned key(KeySym sym, bool down) {
    const KeyCode code = XKeysymToKeycode(x_.dpy(), sym);
    if (code == 0) return 0;
    return XTestFakeKeyEvent(x_.dpy(), code, down ? True : False, CurrentTime) ? 1 : 0;
  }

  // Guards x_: every public query and key method holds it for its whole run.
  std::mutex mutex_;
  Connection x_;
  xcb_atom_t net_supported_ = 0, net_active_ = 0, net_wm_name_ = 0, net_wm_pid_ = 0, net_wm_type_ = 0,
             wm_state_ = 0, utf8_ = 0;
  const xcb_query_extension_reply_t* res_ = nullptr;
};

// x_ carries only the root event selection and the event loop, while every query runs on the
// separate connection inside windows_.
class XForegroundWatch final : public ForegroundWatch {
 public:
  explicit XForegroundWatch(const std::string& display) : display_(display), x_(display), windows_(display) {}
  bool ok() const { return x_.ok() && windows_.ok(); }

  // The current active window is reported once, then again on every _NET_ACTIVE_WINDOW change on
  // the root, even if the window is the same. stop_ is checked only after an event arrives. The
  // returned string gives the reason the loop ended.
  std::string run(const std::function<void(NativeWindow)>& changed) override {
    const xcb_atom_t active = x_.atom("_NET_ACTIVE_WINDOW");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (!x_.checked(xcb_change_window_attributes_checked(x_.c(), x_.root(), XCB_CW_EVENT_MASK, &mask)))
      return "cannot watch the root window";
    changed(windows_.active_window());
    while (auto ev = own(xcb_wait_for_event(x_.c()))) {
      if (stop_) return "stopped";
      // The high bit marks events sent with SendEvent; masking it off gives the same type for sent
      // and real events.
      if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev.get());
      if (p->window == x_.root() && p->atom == active) changed(windows_.active_window());
    }
    return "the connection to the X server was lost";
  }

  // The flag is set before the wake-up. The waker's change and delete each produce a
  // PropertyNotify on the root. The final round trip makes sure the server processed both before
  // the waker closes. If the waker cannot connect, run() stops only at its next real event.
  void stop() override {
    stop_ = true;
    // A property change on the root wakes the waiting read.
    Connection waker(display_);
    if (!waker.ok()) return;
    const xcb_atom_t wake = waker.atom("_ZELTO_WATCH_WAKE");
    const std::uint32_t value = 0;
    xcb_change_property(waker.c(), XCB_PROP_MODE_REPLACE, waker.root(), wake, XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_delete_property(waker.c(), waker.root(), wake);
    free(xcb_get_input_focus_reply(waker.c(), xcb_get_input_focus(waker.c()), nullptr));  // a round trip
  }

 private:
  // Kept so stop() can open its own connection to the same display.
  const std::string display_;
  std::atomic<bool> stop_{false};
  Connection x_;
  XForegroundWindows windows_;
};

// Grabs V with Super on the root and turns key events into Events. A self-pipe lets wake() end a
// blocking next() from another thread.
class XSuperVGrab final : public SuperVGrab {
 public:
  explicit XSuperVGrab(const std::string& display) : x_(display) {
    if (!x_.ok()) return;
    // When pipe2 fails, ok() is false. The non-blocking ends let drain_wake stop once the pipe is
    // empty and keep wake() from blocking.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    super_ = modifier_mask_of(x_.dpy(), XK_Super_L, Mod4Mask);
    num_lock_ = modifier_mask_of(x_.dpy(), XK_Num_Lock, Mod2Mask);
    v_ = XKeysymToKeycode(x_.dpy(), XK_v);
    super_l_ = XKeysymToKeycode(x_.dpy(), XK_Super_L);
    super_r_ = XKeysymToKeycode(x_.dpy(), XK_Super_R);
    // A held V then repeats only its press.
    Bool supported = False;
    // Whether the server supports detectable auto-repeat is not checked.
    XkbSetDetectableAutoRepeat(x_.dpy(), True, &supported);
  }
  ~XSuperVGrab() override {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return x_.ok() && wake_[0] >= 0; }

  std::optional<std::string> grab() override {
    if (v_ == 0) return "no key for V on this keyboard";
    // X grabs match the exact modifier state, so one grab is made per Caps Lock/Num Lock
    // combination: with Super 0x40 and Num Lock 0x10 the masks are 0x40, 0x42, 0x50 and 0x52. On
    // the first failure, all four variants are ungrabbed.
    for (unsigned variant : variants()) {
      if (!x_.checked(xcb_grab_key_checked(x_.c(), 0, x_.root(), static_cast<std::uint16_t>(super_ | variant), v_,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))) {
        ungrab();
        return "Super+V is grabbed by another program (X error BadAccess)";
      }
    }
    return std::nullopt;
  }

  // Errors from the ungrabs are ignored.
  void ungrab() override {
    for (unsigned variant : variants())
      x_.checked(xcb_ungrab_key_checked(x_.c(), v_, x_.root(), static_cast<std::uint16_t>(super_ | variant)));
  }

  std::optional<Event> next(bool watch_win, std::chrono::milliseconds poll) override {
    for (;;) {
      // Queued events are handled first, and non-key events are discarded. e.win reflects the
      // modifier state the server reports with the event. Any other key event is returned with the
      // default kind of Event.
      while (auto ev = own(xcb_poll_for_event(x_.c()))) {
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
        const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
        Event e;
        e.win = (k->state & super_) != 0;
        if (k->detail == v_)
          e.kind = type == XCB_KEY_PRESS ? Event::Kind::v_down : Event::Kind::v_up;
        else if (type == XCB_KEY_RELEASE && (k->detail == super_l_ || k->detail == super_r_) && !super_down(k->detail))
          e.kind = Event::Kind::win_up;
        return e;
      }
      // On a broken connection, only the wake pipe can end the wait.
      if (xcb_connection_has_error(x_.c())) {
        // Nothing more will come; wait for the wake-up only.
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        drain_wake();
        return std::nullopt;
      }
      // Pending requests such as the grabs are sent before the loop sleeps.
      xcb_flush(x_.c());
      pollfd fds[2] = {{xcb_get_file_descriptor(x_.c()), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // With watch_win the wait times out after `poll`; without it, the wait lasts until X input
      // or a wake-up.
      const int n = ::poll(fds, 2, watch_win ? static_cast<int>(poll.count()) : -1);
      if (fds[1].revents & POLLIN) {
        drain_wake();
        return std::nullopt;
      }
      // On a timeout with no Super key held, a win_up is made up with win false, which covers a
      // Super release that reaches this connection as no event.
      if (n == 0 && watch_win && !super_down(0)) return Event{Event::Kind::win_up, false};
    }
  }

  // May be called from any thread. If the pipe is full the byte is dropped, but the bytes already
  // pending still wake next().
  void wake() override {
    if (wake_[1] < 0) return;
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }

 private:
  std::vector<unsigned> variants() const { return {0u, XCB_MOD_MASK_LOCK, num_lock_, XCB_MOD_MASK_LOCK | num_lock_}; }

  // Whether a Super key other than `except` is down now.
  bool super_down(xcb_keycode_t except) {
    // The keymap is a bitmap with one bit per keycode: keycode 133 is byte 16, bit 5. A zero
    // keycode is skipped, and `except` 0 checks both Super keys.
    auto keys = own(xcb_query_keymap_reply(x_.c(), xcb_query_keymap(x_.c()), nullptr));
    if (!keys) return false;
    for (xcb_keycode_t code : {super_l_, super_r_})
      if (code && code != except && (keys->keys[code / 8] & (1 << (code % 8)))) return true;
    return false;
  }

  // Reads until the non-blocking pipe is empty, so several wake() calls produce a single return.
  void drain_wake() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  Connection x_;
  int wake_[2] = {-1, -1};
  // Mod4 and Mod2 are the masks used until the keyboard map says otherwise.
  unsigned super_ = Mod4Mask, num_lock_ = Mod2Mask;
  xcb_keycode_t v_ = 0, super_l_ = 0, super_r_ = 0;
};

}  // namespace

// Null when the connection failed. The watch also needs its query connection, and the grab also
// needs its wake pipe.
std::shared_ptr<ForegroundWindows> make_x_foreground(const std::string& display) {
  auto w = std::make_shared<XForegroundWindows>(display);
  return w->ok() ? w : nullptr;
}

std::shared_ptr<ForegroundWatch> make_x_foreground_watch(const std::string& display) {
  auto w = std::make_shared<XForegroundWatch>(display);
  return w->ok() ? w : nullptr;
}

std::shared_ptr<SuperVGrab> make_x_super_v_grab(const std::string& display) {
  auto g = std::make_shared<XSuperVGrab>(display);
  return g->ok() ? g : nullptr;
}

}  // namespace zelto::platform::linux_desktop
