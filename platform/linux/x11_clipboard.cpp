// The clipboard listener on X11: one thread with its own connection and an
// unmapped window, one poll loop over the X connection, an eventfd that
// announces write requests, and the loop's timers (the debounce, the owner's
// answer to each read step and to the whole read, each requestor's INCR step).
//
// Reads ask from a window of their own. A read given up halfway (an owner too
// slow, a reply of the wrong shape) destroys that window and makes another,
// so whatever the owner still writes fails on its side and cannot mix into a
// later read.
//
// Requests that touch windows of other clients (properties and events of
// requestors, which may vanish at any moment) go through XCB as checked
// requests, so their errors come back here and never reach the process-wide
// Xlib error handler (GTK's, in the program). Everything done through Xlib
// names this client's own window only. Like every X client (and GTK beside
// it), the process ends when the X server goes away.
#include "platform/linux/x11_clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/image/png_codec.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/text.hpp"

namespace zelto::platform {

using ports::ClipChange;
using ports::ClipTarget;
using ports::ClipWrite;
using ports::ClipboardHandle;
using ports::ClipboardSink;
using ports::ClipboardStartFailed;
using ports::ClipboardStarter;
using ports::ClipboardUnavailable;
using ports::MAX_READ_PNG_BYTES;
using ports::MAX_READ_TEXT_BYTES;
using ports::TARGET_PASSWORD_HINT;
using ports::TARGET_PNG;
using ports::TARGET_TEXT_PLAIN_UTF8;
using ports::TARGET_UTF8;

namespace {

using Clock = std::chrono::steady_clock;

// A read asked for by another thread: the first offered of `targets`.
struct Fetch {
  std::vector<std::string> targets;
  std::size_t limit = 0;
  std::promise<std::optional<ClipTarget>> result;
};

// The write side shared by the handles and the listener thread.
struct Channel {
  struct Request {
    std::uint64_t seq;
    ClipWrite write;
  };

  std::mutex mutex;
  std::deque<Request> queue;
  std::deque<std::shared_ptr<Fetch>> fetches;
  std::uint64_t next_seq = 1;
  bool closed = false;
  int event_fd = -1;
  // The request number of the write whose value the window owns; 0 for none.
  std::atomic<std::uint64_t> owned_seq{0};

  void wake() const {
    const std::uint64_t one = 1;
    while (::write(event_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  std::deque<Request> take_all() {
    std::lock_guard lock(mutex);
    return std::exchange(queue, {});
  }
  std::deque<std::shared_ptr<Fetch>> take_fetches() {
    std::lock_guard lock(mutex);
    return std::exchange(fetches, {});
  }
  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  void close() {
    std::deque<std::shared_ptr<Fetch>> dropped;  // their callers see a broken promise: none
    std::lock_guard lock(mutex);
    closed = true;
    queue.clear();
    dropped = std::exchange(fetches, {});
  }
};

// The targets of the value this client owns, shared with the INCR transfers
// that still serve it after the ownership has passed on.
struct OwnedData {
  std::vector<ClipTarget> targets;
  std::vector<Atom> atoms;  // one per target
};

// Interned once per connection.
struct Atoms {
  Atom clipboard, targets, timestamp, multiple, incr, atom, integer, utf8, text_plain, png, hint, time_probe;
  Atom read_prop;
};

class Listener {
 public:
  Listener(Display* dpy, ClipChange on_change, ClipboardTimings timings, std::shared_ptr<Channel> channel)
      : dpy_(dpy),
        conn_(XGetXCBConnection(dpy)),
        on_change_(std::move(on_change)),
        timings_(timings),
        channel_(std::move(channel)) {}

  // Creates the window and subscribes to CLIPBOARD owner changes; an error
  // text when the display lacks XFixes.
  std::optional<std::string> setup() {
    int error_base = 0;
    if (!XFixesQueryExtension(dpy_, &fixes_event_base_, &error_base)) return "the display has no XFixes extension";
    int major = 0, minor = 0;
    if (!XFixesQueryVersion(dpy_, &major, &minor) || major < 1) return "the display's XFixes is too old";

    static const char* names[] = {"CLIPBOARD",  "TARGETS",       "TIMESTAMP", "MULTIPLE",   "INCR",
                                  "ATOM",       "INTEGER",       TARGET_UTF8, TARGET_TEXT_PLAIN_UTF8,
                                  TARGET_PNG,   TARGET_PASSWORD_HINT,         "ZELTO_CLIPBOARD_TIME",
                                  "ZELTO_CLIPBOARD_A"};
    Atom a[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
    atoms_ = Atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};

    window_ = new_window();
    reader_ = new_window();
    XFixesSelectSelectionInput(dpy_, window_, atoms_.clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);

    // Requests and properties over this size go by INCR.
    const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(conn_)} * 4;
    chunk_ = std::min(INCR_CHUNK_BYTES, max_request > 1024 ? max_request - 1024 : max_request / 2);
    return std::nullopt;
  }

  Window window() const { return window_; }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {channel_->event_fd, POLLIN, 0}};
    while (!channel_->is_closed()) {
      for (Channel::Request& r : channel_->take_all()) perform_write(std::move(r));
      for (auto& f : channel_->take_fetches()) fetches_.push_back(std::move(f));
      // Answers that have come in count before the timers judge their steps.
      dispatch_events();
      run_timers();
      if (!read_ && !fetches_.empty()) start_fetch();
      // Last before the wait: its final XPending sends what is buffered and
      // finds nothing more to read, so whatever arrives later wakes the poll.
      // Nothing that reads the connection may come between the two (XFlush
      // does read: an event it takes into Xlib's queue would sleep there,
      // unseen, until the next wake-up or step limit).
      dispatch_events();
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, timeout_ms()) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        while (::read(channel_->event_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
      }
    }
    channel_->close();
  }

  void close_window() {
    XDestroyWindow(dpy_, reader_);
    XDestroyWindow(dpy_, window_);
  }

 private:
  Window new_window() {
    const Window w = XCreateSimpleWindow(dpy_, RootWindow(dpy_, DefaultScreen(dpy_)), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, w, PropertyChangeMask);
    return w;
  }

  // ------------------------------------------------------------------ events

  // Handles every event queued or readable now, until a flush and a read
  // find none.
  void dispatch_events() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      handle(e);
    }
  }

  void handle(XEvent& e) {
    if (e.type == fixes_event_base_ + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
      if (n.selection == atoms_.clipboard) {
        change_time_ = n.timestamp;
        debounce_at_ = Clock::now() + timings_.debounce;
      }
      return;
    }
    switch (e.type) {
      case SelectionNotify: on_selection_notify(e.xselection); break;
      case SelectionRequest: on_selection_request(e.xselectionrequest); break;
      case SelectionClear:
        if (e.xselectionclear.selection == atoms_.clipboard) {
          owned_.reset();
          channel_->owned_seq = 0;
        }
        break;
      case PropertyNotify: on_property_notify(e.xproperty); break;
      default: break;
    }
  }

  // ------------------------------------------------------------------ timers

  void run_timers() {
    const Clock::time_point now = Clock::now();
    if (debounce_at_ && now >= *debounce_at_) {
      debounce_at_.reset();
      if (read_) {
        reread_ = true;  // read again once the read in progress ends
      } else {
        start_read();
      }
    }
    if (read_ && now >= read_->deadline) abandon_read();
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now >= it->second.deadline) {
        const Window w = it->first.first;
        it = outgoing_.erase(it);
        release_requestor(w);
      } else {
        ++it;
      }
    }
  }

  int timeout_ms() const {
    if (!read_ && !fetches_.empty()) return 0;
    std::optional<Clock::time_point> next = debounce_at_;
    auto consider = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (read_) consider(read_->deadline);
    for (const auto& [key, o] : outgoing_) consider(o.deadline);
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  // ------------------------------------------------------------------ reading

  enum class Stage { Targets, Data, Incr };

  struct Read {
    Stage stage = Stage::Targets;
    Stage incr_of = Stage::Data;  // in Stage::Incr: the step that INCR answers
    Atom target = None;
    Time time = CurrentTime;
    std::size_t limit = 0;
    std::vector<std::uint8_t> incr;
    std::vector<std::uint32_t> incr_items;
    Clock::time_point deadline;  // of the step under way
    Clock::time_point ends_by;   // of the whole read
    std::shared_ptr<Fetch> fetch;  // set: another thread's read, not a change
  };

  Atom read_prop() const { return atoms_.read_prop; }

  // The next step's time limit, never past the whole read's.
  void arm_step() { read_->deadline = std::min(Clock::now() + timings_.owner_step, read_->ends_by); }

  Read new_read(Time time) {
    Read r;
    r.time = time;
    r.ends_by = Clock::now() + timings_.whole_read;
    return r;
  }

  void start_read() {
    const Window owner = XGetSelectionOwner(dpy_, atoms_.clipboard);
    // The server sends every event before the reply that follows it: a change
    // still queued now may be the very owner just named, and reading it here
    // would read it twice. Its own debounce reads it.
    XEvent queued;
    bool newer = false;
    while (XCheckTypedEvent(dpy_, fixes_event_base_ + XFixesSelectionNotify, &queued)) {
      handle(queued);
      newer = newer || debounce_at_.has_value();
    }
    if (newer) return;
    // Nothing to read, or the program's own write.
    if (owner == None || owner == window_) return;
    read_ = new_read(change_time_);
    request(atoms_.targets, 64 * 1024);
  }

  void request(Atom target, std::size_t limit) {
    read_->stage = target == atoms_.targets ? Stage::Targets : Stage::Data;
    read_->target = target;
    read_->limit = limit;
    arm_step();
    XDeleteProperty(dpy_, reader_, read_prop());
    XConvertSelection(dpy_, atoms_.clipboard, target, read_prop(), reader_, read_->time);
  }

  // Starts the oldest fetch: its own value is answered at once, another
  // owner's is read like a change.
  void start_fetch() {
    std::shared_ptr<Fetch> fetch = std::move(fetches_.front());
    fetches_.pop_front();
    const Window owner = XGetSelectionOwner(dpy_, atoms_.clipboard);
    if (owner == None) return fetch->result.set_value(std::nullopt);
    if (owner == window_) {
      std::optional<ClipTarget> found;
      if (owned_) {
        for (const std::string& want : fetch->targets) {
          auto it = std::find_if(owned_->data->targets.begin(), owned_->data->targets.end(),
                                 [&](const ClipTarget& t) { return t.name == want; });
          if (it == owned_->data->targets.end()) continue;
          if (it->bytes.size() <= fetch->limit) found = *it;
          break;
        }
      }
      return fetch->result.set_value(std::move(found));
    }
    read_ = new_read(CurrentTime);
    read_->fetch = std::move(fetch);
    request(atoms_.targets, 64 * 1024);
  }

  void abandon_read() {
    if (read_->fetch) return end_fetch(std::nullopt, true);
    end_read(std::nullopt, true);
  }

  // Ends the read in progress, either kind. A read that ends halfway
  // (stalled, too slow, too large, the wrong shape) leaves its window to the
  // owner: whatever it still writes there fails, and the next read asks
  // from a new one.
  void finish_read(bool abandoned) {
    if (abandoned) {
      XDestroyWindow(dpy_, reader_);
      reader_ = new_window();
    }
    read_.reset();
    if (reread_) {
      reread_ = false;
      debounce_at_ = Clock::now();
    }
  }

  void end_fetch(std::optional<ClipTarget> found, bool abandoned) {
    std::shared_ptr<Fetch> fetch = read_->fetch;
    finish_read(abandoned);
    fetch->result.set_value(std::move(found));
  }

  // Ends a change's read; `content` goes to the callback.
  void end_read(std::optional<ClipContent> content, bool abandoned) {
    finish_read(abandoned);
    if (content && on_change_) {
      try {
        on_change_(std::move(*content));
      } catch (const std::exception& e) {
        rt::report_panic(std::string("[panic] clipboard change: ") + e.what());
      }
    }
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (!read_ || read_->stage == Stage::Incr || e.requestor != reader_ || e.selection != atoms_.clipboard ||
        e.target != read_->target || (e.time != read_->time && e.time != CurrentTime)) {
      return;
    }
    if (e.property == None) {  // refused
      if (read_->fetch) return end_fetch(std::nullopt, false);
      return end_read(std::nullopt, false);
    }
    std::optional<Property> p = get_property(read_prop(), read_->limit);
    if (!p) return abandon_read();
    if (p->type == atoms_.incr) {
      // Deleting the INCR property (done by the read) asks for the first chunk.
      read_->incr_of = read_->stage;
      read_->stage = Stage::Incr;
      arm_step();
      return;
    }
    step_done(std::move(p->bytes), p->items);
  }

  void on_property_notify(const XPropertyEvent& e) {
    if (e.window != reader_) {
      if (e.window != window_ && e.state == PropertyDelete) continue_transfer(e.window, e.atom);
      return;
    }
    if (!read_ || read_->stage != Stage::Incr || e.atom != read_prop() || e.state != PropertyNewValue) return;
    const std::size_t held = read_->incr.size() + 4 * read_->incr_items.size();
    std::optional<Property> p = get_property(read_prop(), read_->limit - held);
    if (!p) return abandon_read();
    if (p->bytes.empty() && p->items.empty()) {
      // The closing empty chunk: the step that INCR answered is done.
      read_->stage = read_->incr_of;
      return step_done(std::move(read_->incr), read_->incr_items);
    }
    // TARGETS come as atoms, data as bytes; a chunk of the other kind (text
    // offered as the list of targets, say) ends the read.
    if (read_->incr_of == Stage::Targets ? !p->bytes.empty() : !p->items.empty()) return abandon_read();
    read_->incr.insert(read_->incr.end(), p->bytes.begin(), p->bytes.end());
    read_->incr_items.insert(read_->incr_items.end(), p->items.begin(), p->items.end());
    arm_step();
  }

  // A fetch's conversion answered in full.
  void fetch_step_done(std::vector<std::uint8_t> bytes, const std::vector<std::uint32_t>& items) {
    Fetch& f = *read_->fetch;
    if (read_->stage == Stage::Targets) {
      auto offered = [&items](Atom a) { return std::find(items.begin(), items.end(), a) != items.end(); };
      if (offered(atoms_.hint)) return end_fetch(std::nullopt, false);
      for (const std::string& want : f.targets) {
        const Atom a = XInternAtom(dpy_, want.c_str(), False);
        if (offered(a)) return request(a, f.limit);
      }
      return end_fetch(std::nullopt, false);
    }
    char* name = XGetAtomName(dpy_, read_->target);
    ClipTarget found{name ? name : "", std::move(bytes)};
    if (name) XFree(name);
    end_fetch(std::move(found), false);
  }

  // A conversion answered in full.
  void step_done(std::vector<std::uint8_t> bytes, const std::vector<std::uint32_t>& items) {
    if (read_->fetch) return fetch_step_done(std::move(bytes), items);
    if (read_->stage == Stage::Targets) {
      auto offered = [&items](Atom a) { return std::find(items.begin(), items.end(), a) != items.end(); };
      // A password manager's secret: the value is never read.
      if (offered(atoms_.hint)) return end_read(std::nullopt, false);
      if (offered(atoms_.utf8)) return request(atoms_.utf8, MAX_READ_TEXT_BYTES);
      if (offered(atoms_.text_plain)) return request(atoms_.text_plain, MAX_READ_TEXT_BYTES);
      if (offered(atoms_.png)) return request(atoms_.png, MAX_READ_PNG_BYTES);
      return end_read(std::nullopt, false);
    }
    if (read_->target == atoms_.png) {
      if (bytes.empty()) return end_read(std::nullopt, false);
      return end_read(ClipContent::from_png(std::move(bytes)), false);
    }
    // Text: cut at the first NUL, invalid UTF-8 repaired, nothing left: no copy.
    auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    std::string text = text::utf8_lossy(std::span<const std::uint8_t>(bytes.data(), nul - bytes.begin()));
    if (text.empty()) return end_read(std::nullopt, false);
    end_read(ClipContent::from_text(std::move(text)), false);
  }

  struct Property {
    Atom type = None;
    std::vector<std::uint8_t> bytes;   // format 8
    std::vector<std::uint32_t> items;  // format 32
  };

  // Reads and deletes a property of the reading window; nothing when it is
  // over `limit` bytes or cannot be read whole.
  std::optional<Property> get_property(Atom prop, std::size_t limit) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, reader_, prop, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    if (data) XFree(data);
    if (after > limit) return std::nullopt;
    const long longs = static_cast<long>((after + 3) / 4);
    data = nullptr;
    if (XGetWindowProperty(dpy_, reader_, prop, 0, longs, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    Property p;
    p.type = type;
    bool whole = after == 0;
    if (data) {
      if (format == 8) {
        p.bytes.assign(data, data + count);
      } else if (format == 32) {
        const long* values = reinterpret_cast<const long*>(data);  // Xlib widens 32-bit items to long
        for (unsigned long i = 0; i < count; ++i) p.items.push_back(static_cast<std::uint32_t>(values[i]));
      } else if (format != 0) {
        whole = false;
      }
      XFree(data);
    }
    if (!whole) return std::nullopt;
    return p;
  }

  // ------------------------------------------------------------------ writing

  static std::vector<ClipTarget> targets_of(ClipWrite& w) {
    switch (w.kind) {
      case ClipWrite::Kind::Text: {
        std::vector<std::uint8_t> bytes(w.text.begin(), w.text.end());
        return {ClipTarget{TARGET_UTF8, bytes}, ClipTarget{TARGET_TEXT_PLAIN_UTF8, std::move(bytes)}};
      }
      case ClipWrite::Kind::Image:
        // An image that does not decode within the limits is not written.
        if (!image::decode_png(w.png)) return {};
        return {ClipTarget{TARGET_PNG, std::move(w.png)}};
      case ClipWrite::Kind::Targets: {
        std::vector<ClipTarget> out;
        for (ClipTarget& t : w.targets) {
          if (t.name.empty() || t.name == "TARGETS" || t.name == "TIMESTAMP" || t.name == "MULTIPLE") continue;
          out.push_back(std::move(t));
        }
        return out;
      }
    }
    return {};
  }

  void perform_write(Channel::Request r) {
    std::vector<ClipTarget> targets = targets_of(r.write);
    if (targets.empty()) return;
    auto data = std::make_shared<OwnedData>();
    for (ClipTarget& t : targets) {
      data->atoms.push_back(XInternAtom(dpy_, t.name.c_str(), False));
      data->targets.push_back(std::move(t));
    }
    const Time time = server_time();
    XSetSelectionOwner(dpy_, atoms_.clipboard, window_, time);
    if (XGetSelectionOwner(dpy_, atoms_.clipboard) != window_) return;
    owned_ = Owned{time, std::move(data)};
    channel_->owned_seq = r.seq;
  }

  // A server time stamp: the time of a PropertyNotify caused by appending
  // nothing to a property of this client's window.
  Time server_time() {
    XChangeProperty(dpy_, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy_);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    struct Want {
      Window w;
      Atom a;
    } want{window_, atoms_.time_probe};
    auto matches = [](Display*, XEvent* e, XPointer arg) -> Bool {
      const Want* want = reinterpret_cast<const Want*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == want->w && e->xproperty.atom == want->a;
    };
    XEvent e;
    for (;;) {
      if (XCheckIfEvent(dpy_, &e, matches, reinterpret_cast<XPointer>(&want))) return e.xproperty.time;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
    return CurrentTime;
  }

  struct Owned {
    Time time;
    std::shared_ptr<const OwnedData> data;
  };

  struct Transfer {
    std::shared_ptr<const OwnedData> data;
    std::size_t index = 0;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  void on_selection_request(const XSelectionRequestEvent& e) {
    // Obsolete requestors name no property: the target's name is used.
    const Atom property = e.property == None ? e.target : e.property;
    bool answered = false;
    if (e.selection == atoms_.clipboard && e.owner == window_ && owned_ &&
        (e.time == CurrentTime || e.time >= owned_->time)) {
      answered = answer(e.requestor, property, e.target);
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = static_cast<xcb_timestamp_t>(e.time);
    n.requestor = static_cast<xcb_window_t>(e.requestor);
    n.selection = static_cast<xcb_atom_t>(e.selection);
    n.target = static_cast<xcb_atom_t>(e.target);
    n.property = static_cast<xcb_atom_t>(answered ? property : None);
    checked(xcb_send_event_checked(conn_, 0, n.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n)));
  }

  bool answer(Window requestor, Atom property, Atom target) {
    const OwnedData& d = *owned_->data;
    if (target == atoms_.targets) {
      std::vector<std::uint32_t> list = {static_cast<std::uint32_t>(atoms_.targets),
                                         static_cast<std::uint32_t>(atoms_.timestamp)};
      for (Atom a : d.atoms) list.push_back(static_cast<std::uint32_t>(a));
      return change_property(requestor, property, atoms_.atom, 32, list.data(), list.size());
    }
    if (target == atoms_.timestamp) {
      const std::uint32_t t = static_cast<std::uint32_t>(owned_->time);
      return change_property(requestor, property, atoms_.integer, 32, &t, 1);
    }
    auto it = std::find(d.atoms.begin(), d.atoms.end(), target);
    if (it == d.atoms.end()) return false;
    const std::size_t index = static_cast<std::size_t>(it - d.atoms.begin());
    const std::vector<std::uint8_t>& bytes = d.targets[index].bytes;
    if (bytes.size() <= chunk_) return change_property(requestor, property, target, 8, bytes.data(), bytes.size());

    // INCR: the requestor deletes the property after each chunk. Its
    // deletions are watched before the first property is written.
    if (!checked(xcb_change_window_attributes_checked(conn_, static_cast<xcb_window_t>(requestor),
                                                      XCB_CW_EVENT_MASK, &PROPERTY_CHANGE))) {
      return false;
    }
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    if (!change_property(requestor, property, atoms_.incr, 32, &size, 1)) {
      release_requestor(requestor);
      return false;
    }
    outgoing_[{requestor, property}] = Transfer{owned_->data, index, 0, Clock::now() + timings_.requestor_silence};
    return true;
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = outgoing_.find({requestor, property});
    if (it == outgoing_.end()) return;
    Transfer& t = it->second;
    const std::vector<std::uint8_t>& bytes = t.data->targets[t.index].bytes;
    const std::size_t n = std::min(chunk_, bytes.size() - t.offset);
    const bool ok = change_property(requestor, property, t.data->atoms[t.index], 8, bytes.data() + t.offset, n);
    if (!ok || n == 0) {  // gone, or the closing empty chunk was written
      outgoing_.erase(it);
      release_requestor(requestor);
      return;
    }
    t.offset += n;
    t.deadline = Clock::now() + timings_.requestor_silence;
  }

  // Stops watching a requestor's window once no transfer to it is left.
  void release_requestor(Window requestor) {
    for (const auto& [key, t] : outgoing_) {
      if (key.first == requestor) return;
    }
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    checked(xcb_change_window_attributes_checked(conn_, static_cast<xcb_window_t>(requestor), XCB_CW_EVENT_MASK,
                                                 &none));
  }

  bool change_property(Window w, Atom property, Atom type, int format, const void* data, std::size_t count) {
    return checked(xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(w),
                                               static_cast<xcb_atom_t>(property), static_cast<xcb_atom_t>(type),
                                               static_cast<std::uint8_t>(format), static_cast<std::uint32_t>(count),
                                               data));
  }

  // Waits for the request's outcome; an error (a requestor that is gone) is
  // swallowed here instead of reaching Xlib's error handler.
  bool checked(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
    if (!error) return true;
    std::free(error);
    return false;
  }

  static constexpr std::uint32_t PROPERTY_CHANGE = XCB_EVENT_MASK_PROPERTY_CHANGE;

  Display* dpy_;
  xcb_connection_t* conn_;
  ClipChange on_change_;
  ClipboardTimings timings_;
  std::shared_ptr<Channel> channel_;
  Atoms atoms_{};
  Window window_ = None;  // owns the program's writes, hears of owner changes
  Window reader_ = None;  // asks owners for their data; replaced when a read is given up
  int fixes_event_base_ = 0;
  std::size_t chunk_ = INCR_CHUNK_BYTES;

  std::optional<Clock::time_point> debounce_at_;
  Time change_time_ = CurrentTime;
  std::optional<Read> read_;
  bool reread_ = false;

  std::optional<Owned> owned_;
  std::map<std::pair<Window, Atom>, Transfer> outgoing_;
  std::deque<std::shared_ptr<Fetch>> fetches_;
};

class X11Sink final : public ClipboardSink {
 public:
  X11Sink(std::shared_ptr<Channel> channel, std::thread thread, std::uint64_t window)
      : channel_(std::move(channel)), thread_(std::move(thread)), window_(window) {}

  ~X11Sink() override {
    channel_->close();
    channel_->wake();
    if (thread_.joinable()) thread_.join();
    ::close(channel_->event_fd);
  }

  std::uint64_t post(ClipWrite write) override {
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->closed) return 0;
      seq = channel_->next_seq++;
      channel_->queue.push_back(Channel::Request{seq, std::move(write)});
    }
    channel_->wake();
    return seq;
  }

  std::uint64_t window() const override { return window_; }

  std::uint64_t owned_write() const override { return channel_->owned_seq; }

  std::optional<ClipTarget> fetch(std::vector<std::string> targets, std::size_t max_bytes) override {
    auto f = std::make_shared<Fetch>();
    f->targets = std::move(targets);
    f->limit = max_bytes;
    std::future<std::optional<ClipTarget>> result = f->result.get_future();
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->closed) return std::nullopt;
      channel_->fetches.push_back(std::move(f));
    }
    channel_->wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the listener ended first
    }
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::thread thread_;
  std::uint64_t window_;
};

// What the thread reports to its starter once its window exists (or not).
struct StartReport {
  std::uint64_t window = 0;
  std::string unavailable;  // set: no listener can run on this display
};

void thread_main(std::string display, ClipChange on_change, ClipboardTimings timings,
                 std::shared_ptr<Channel> channel, std::promise<StartReport> started) {
  pthread_setname_np(pthread_self(), "clipboard");
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    channel->close();
    started.set_value(StartReport{0, "cannot open display " + display});
    return;
  }
  {
    Listener listener(dpy, std::move(on_change), timings, channel);
    if (std::optional<std::string> why = listener.setup()) {
      channel->close();
      XCloseDisplay(dpy);
      started.set_value(StartReport{0, *why + " (" + display + ")"});
      return;
    }
    started.set_value(StartReport{listener.window(), {}});
    try {
      listener.run();
    } catch (const std::exception& e) {
      rt::report_panic(std::string("[panic] clipboard: ") + e.what());
    }
    channel->close();
    listener.close_window();
  }
  XCloseDisplay(dpy);
}

}  // namespace

ClipboardHandle clipboard_thread(ClipChange on_change, ClipboardOptions options) {
  std::string display = options.display;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    display = env ? env : "";
  }
  if (display.empty()) throw ClipboardUnavailable("no display");

  auto channel = std::make_shared<Channel>();
  channel->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel->event_fd < 0) throw ClipboardStartFailed("spawn clipboard thread");
  std::promise<StartReport> promise;
  std::future<StartReport> report = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread(thread_main, display, std::move(on_change), options.timings, channel, std::move(promise));
  } catch (const std::system_error&) {
    ::close(channel->event_fd);
    throw ClipboardStartFailed("spawn clipboard thread");
  }
  StartReport started;
  try {
    started = report.get();
  } catch (const std::future_error&) {
    // The thread ended before it reported its window.
    thread.join();
    ::close(channel->event_fd);
    throw ClipboardStartFailed("clipboard window");
  }
  if (!started.unavailable.empty()) {
    thread.join();
    ::close(channel->event_fd);
    throw ClipboardUnavailable(started.unavailable);
  }
  return ClipboardHandle(std::make_shared<X11Sink>(channel, std::move(thread), started.window));
}

ClipboardStarter clipboard_starter_from_env() {
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) return nullptr;
  return [](ClipChange on_change) { return clipboard_thread(std::move(on_change)); };
}

}  // namespace zelto::platform
