/*
 * Turns accelerator strings into passive key grabs on the root window of GDK's own X connection
 * and reports their presses and releases to one handler. register_shortcut parses the text, maps
 * its key name to a keycode through keysym_of_code, and grabs it with its modifier mask once per
 * lock-key combination inside a GDK error trap. Each success is kept as a Grab in grabs_, so that
 * unregistering and the destructor release the same four masks. A GDK filter set on all windows
 * hands root-window key events to on_key, which tracks the one held shortcut and tells auto-repeat
 * from a fresh press by the server's repeat delay and interval.
 */
#include "platform/linux/x_shortcuts.hpp"

#include <cstdint>
#include <map>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/accelerator.hpp"

namespace zelto::platform::linux_desktop {

namespace {

// Key names of the accelerator grammar other than letters, digits, numpad digits and F1 to F24,
// each with the keysym it grabs; built once on first call and shared by every lookup.
const std::map<std::string, KeySym>& named_keysyms() {
  static const std::map<std::string, KeySym> table = {
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"IntlBackslash", XK_less},
      {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},
      {"ScrollLock", XK_Scroll_Lock},
      {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},
      {"ContextMenu", XK_Menu},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
      {"MediaSelect", XF86XK_AudioMedia},
      {"LaunchMail", XF86XK_Mail},
      {"LaunchApp1", XF86XK_MyComputer},
      {"LaunchApp2", XF86XK_Calculator},
      {"BrowserBack", XF86XK_Back},
      {"BrowserForward", XF86XK_Forward},
      {"BrowserRefresh", XF86XK_Refresh},
      {"BrowserStop", XF86XK_Stop},
      {"BrowserSearch", XF86XK_Search},
      {"BrowserFavorites", XF86XK_Favorites},
      {"BrowserHome", XF86XK_HomePage},
      {"Help", XK_Help},
      {"Power", XF86XK_PowerOff},
      {"Sleep", XF86XK_Sleep},
      {"WakeUp", XF86XK_WakeUp},
  };
  return table;
}

class XShortcuts final : public Shortcuts {
 public:
  // Uses GDK's default display, so gtk_init must have run. The Alt, Super and NumLock masks come
  // from the server's modifier map, falling back to Mod1, Mod4 and Mod2.
  XShortcuts() {
    GdkDisplay* gdk = gdk_display_get_default();
    display_ = gdk;
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk);
    root_ = DefaultRootWindow(dpy_);
    alt_ = modifier_mask_of(dpy_, XK_Alt_L, Mod1Mask);
    super_ = modifier_mask_of(dpy_, XK_Super_L, Mod4Mask);
    num_lock_ = modifier_mask_of(dpy_, XK_Num_Lock, Mod2Mask);
    // A held shortcut repeats only its press, which is then ignored below.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    // A null window sets the filter for every window, so the grabbed key events on the root window
    // reach filter before GDK handles them.
    gdk_window_add_filter(nullptr, &XShortcuts::filter, this);
  }

  // The filter goes first, so no key event reaches this object while its grabs are being released.
  ~XShortcuts() override {
    gdk_window_remove_filter(nullptr, &XShortcuts::filter, this);
    for (const Grab& g : grabs_) ungrab(g);
  }

  // Returns nullopt on success, or else the error text: unparseable text, the same keys already
  // registered (compared by same_shortcut, not by text), a key this keyboard lacks, or a refused
  // grab.
  std::optional<std::string> register_shortcut(const std::string& accelerator) override {
    std::optional<Accelerator> acc = parse_accelerator(accelerator);
    if (!acc) return "unknown shortcut " + accelerator;
    for (const Grab& g : grabs_)
      if (g.acc.same_shortcut(*acc)) return accelerator + " is already registered";
    const KeySym sym = keysym_of_code(acc->key);
    // An unknown name gives keysym 0 and so keycode 0, as does a keysym that no key on this
    // keyboard produces.
    const KeyCode code = sym ? XKeysymToKeycode(dpy_, sym) : 0;
    if (code == 0) return "no key for " + acc->key + " on this keyboard (" + accelerator + ")";

    // The mask holds only Shift, Control, Alt and Super bits; the lock bits are added for each
    // grab.
    Grab g{*acc, accelerator, code, x_modifiers(acc->modifiers)};
    // The grab requests are checked inside an error trap: a refusal comes back
    // here instead of reaching the process-wide Xlib error handler.
    gdk_x11_display_error_trap_push(display_);
    for (unsigned variant : lock_variants())
      XGrabKey(dpy_, g.keycode, g.mask | variant, root_, False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display_);
    // Some of the four grabs may have succeeded before one was refused, so all four are released
    // before reporting.
    if (error != 0) {
      ungrab(g);
      if (error == BadAccess) return accelerator + " is grabbed by another program (X error BadAccess)";
      char text[128] = {};
      XGetErrorText(dpy_, error, text, sizeof text);
      return accelerator + " could not be grabbed (X error " + text + ")";
    }
    grabs_.push_back(std::move(g));
    return std::nullopt;
  }

  // Matches by same_shortcut, so another spelling of the same keys removes the grab. A press still
  // held is forgotten without a release report. Text that does not parse or is not registered is
  // ignored.
  void unregister_shortcut(const std::string& accelerator) override {
    std::optional<Accelerator> acc = parse_accelerator(accelerator);
    if (!acc) return;
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (!it->acc.same_shortcut(*acc)) continue;
      if (active_ == it->text) active_.reset();
      ungrab(*it);
      // The iterator is invalid after erase, hence the immediate return.
      grabs_.erase(it);
      return;
    }
  }

  // The handler gets the text as registered, with true for a press and false for a release.
  void set_handler(std::function<void(const std::string&, bool)> handler) override { handler_ = std::move(handler); }

 private:
  struct Grab {
    Accelerator acc;
    std::string text;  // as registered: what the handler reports
    KeyCode keycode;
    unsigned mask;
  };

  // Example: MOD_CONTROL | MOD_ALT gives ControlMask | alt_, which is ControlMask | Mod1Mask on
  // most keyboards.
  unsigned x_modifiers(unsigned mods) const {
    unsigned mask = 0;
    if (mods & MOD_ALT) mask |= alt_;
    if (mods & MOD_CONTROL) mask |= ControlMask;
    if (mods & MOD_SHIFT) mask |= ShiftMask;
    if (mods & MOD_SUPER) mask |= super_;
    return mask;
  }

  // Example: with NumLock on Mod2, a grab of mask M is taken as M, M|LockMask, M|Mod2Mask and
  // M|LockMask|Mod2Mask, so the shortcut fires whichever of CapsLock and NumLock are lit.
  std::vector<unsigned> lock_variants() const { return {0u, LockMask, num_lock_, LockMask | num_lock_}; }

  // Errors are discarded because this also runs after a grab that only partly succeeded.
  void ungrab(const Grab& g) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned variant : lock_variants()) XUngrabKey(dpy_, g.keycode, g.mask | variant, root_);
    gdk_x11_display_error_trap_pop_ignored(display_);
    XFlush(dpy_);  // the keys are free for others at once
  }

  // Only key events on the root window, where the passive grabs deliver them, are looked at. An
  // event that on_key handles is removed, so GDK does not process it further.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<XShortcuts*>(data);
    const XEvent* ev = static_cast<const XEvent*>(native);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    return self->on_key(ev->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  bool on_key(const XKeyEvent& key) {
    // A release matches by keycode alone, and only for the shortcut that is active.
    if (key.type == KeyRelease) {
      // The release counts whatever modifiers are still held.
      for (const Grab& g : grabs_) {
        if (g.keycode != key.keycode || active_ != g.text) continue;
        active_.reset();
        report(g.text, false);
        return true;
      }
      return false;
    }
    // CapsLock and NumLock are stripped, and only Shift, Control, Alt and Super are compared, so
    // held mouse buttons and other bits do not stop a match.
    const unsigned state = key.state & ~(LockMask | num_lock_);
    for (const Grab& g : grabs_) {
      if (g.keycode != key.keycode || (state & (ShiftMask | ControlMask | alt_ | super_)) != g.mask) continue;
      const std::string text = g.text;  // the handler may unregister `g`
      // A second press while this shortcut is still active is either auto-repeat or a new press
      // whose release went elsewhere.
      if (active_ == text) {
        // Example: last_press_ 4294967290 and key.time 5 give a gap of 11 in 32-bit arithmetic.
        const auto gap = static_cast<std::uint32_t>(key.time - last_press_);  // server time wraps
        const Repeat r = repeat_rate();
        if (r.on && repeats_held_shortcut(gap, last_was_repeat_, r.delay_ms, r.interval_ms)) {
          // A repeat only moves the timestamps forward and is swallowed without reaching the
          // handler.
          last_press_ = key.time;
          last_was_repeat_ = true;
          return true;
        }
        // Its release was never seen: that press ended, this is a new one.
        report(text, false);
        if (active_ != text) return true;  // taken out meanwhile
      }
      // A fresh press becomes the one active shortcut and is reported as pressed.
      active_ = text;
      last_press_ = key.time;
      last_was_repeat_ = false;
      report(text, true);
      return true;
    }
    return false;
  }

  // The values stay at these defaults when the server's keyboard controls cannot be read.
  struct Repeat {
    bool on = true;
    unsigned delay_ms = 660, interval_ms = 40;  // the X server's defaults
  };

  // Read when needed: the user may change the rate at any time.
  Repeat repeat_rate() const {
    Repeat r;
    // Allocated on each call and freed whole below, so nothing is cached between presses.
    XkbDescPtr xkb = XkbAllocKeyboard();
    if (!xkb) return r;
    if (XkbGetControls(dpy_, XkbRepeatKeysMask | XkbControlsEnabledMask, xkb) == Success && xkb->ctrls) {
      // With auto-repeat off, every second press counts as a new one.
      r.on = (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
      r.delay_ms = xkb->ctrls->repeat_delay;
      r.interval_ms = xkb->ctrls->repeat_interval;
    }
    XkbFreeKeyboard(xkb, 0, True);
    return r;
  }

  void report(const std::string& text, bool pressed) {
    // A copy: the handler may unregister shortcuts (and so free `text`).
    auto handler = handler_;
    const std::string accelerator = text;
    if (handler) handler(accelerator, pressed);
  }

  GdkDisplay* display_ = nullptr;
  Display* dpy_ = nullptr;
  ::Window root_ = 0;
  // The masks this server really uses for Alt, Super and NumLock, found in the constructor.
  unsigned alt_ = Mod1Mask, super_ = Mod4Mask, num_lock_ = Mod2Mask;
  std::vector<Grab> grabs_;
  // The registered text of the shortcut held down, if any; only one at a time.
  std::optional<std::string> active_;
  Time last_press_ = 0;  // of the active shortcut, repeats included
  // Whether last_press_ was a repeat, which makes the next gap be judged against the interval
  // instead of the delay.
  bool last_was_repeat_ = false;
  std::function<void(const std::string&, bool)> handler_;
};

}  // namespace

// The modifier bit (ShiftMask .. Mod5Mask) that a key such as Alt_L sits on, or
// `fallback` when the keyboard map does not list it.
unsigned modifier_mask_of(Display* dpy, unsigned long sym, unsigned fallback) {
  // A keysym with no key on this keyboard gets the fallback.
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return fallback;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return fallback;
  unsigned found = 0;
  // The map's rows run Shift, Lock, Control, Mod1 to Mod5, so row mod is bit 1 << mod; Alt_L in
  // row 3 gives 8, which is Mod1Mask. The first row that holds the key wins.
  for (int mod = 0; mod < 8 && !found; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        // The break leaves only the inner loop; the !found test stops the outer one.
        found = 1u << mod;
        break;
      }
  XFreeModifiermap(map);
  return found ? found : fallback;
}

unsigned long keysym_of_code(const std::string& code) {
  // Letters map from XK_a, so "KeyC" gives XK_a + 2, which is XK_c; digits and numpad digits are
  // offsets in the same way.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return XK_KP_0 + (code[6] - '0');
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
    const int n = std::atoi(code.c_str() + 1);
    // The round trip through to_string rejects forms such as "F01" or "F1x"; "F24" gives XK_F1 +
    // 23.
    if (n >= 1 && n <= 24 && code == "F" + std::to_string(n)) return XK_F1 + (n - 1);
  }
  auto it = named_keysyms().find(code);
  // Any other name comes from the table, or 0 when it is absent.
  return it == named_keysyms().end() ? 0 : it->second;
}

bool repeats_held_shortcut(std::uint32_t gap_ms, bool after_repeat, unsigned delay_ms, unsigned interval_ms) {
  // Room for a repeat that a busy server sends late.
  constexpr std::uint32_t slack_ms = 300;
  // The sum is taken in 64 bits so a huge interval cannot wrap. Example: delay 660 after a first
  // press gives due 960, so a gap of 900 is a repeat and 1000 is a new press.
  const std::uint64_t due = static_cast<std::uint64_t>(after_repeat ? interval_ms : delay_ms) + slack_ms;
  return gap_ms <= due;
}

// Shared so the caller's object owns the grabs, which are released when the last reference goes.
std::shared_ptr<Shortcuts> make_x_shortcuts() { return std::make_shared<XShortcuts>(); }

}  // namespace zelto::platform::linux_desktop
