#pragma once
// The desktop clipboard as the core uses it: a listener thread that reports
// copies made by other programs and performs the program's own writes.
// platform/linux/x11_clipboard.hpp is the listener on X11; platform/fake/
// holds an in-memory one for tests.
//
// Reading a change: a copy of another program is reported once it has been
// read whole. It is dropped when the copy is the listener's own write, when
// the password-manager hint target is offered, when the owner does not answer
// in time, when the data is over its size limit, or when a reply has the
// wrong shape. Text (UTF8_STRING, else text/plain;charset=utf-8) wins over
// image/png.
//
// Writing: requests are performed in order on the listener thread, which then
// owns the clipboard and serves the targets of the written value to any
// number of requestors at once.
//
// Fetching: another thread may ask for one of a list of targets of whatever
// the clipboard holds now (a file list, say); the listener reads it from the
// owner with the same time limits, or answers from its own value.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/clip_content.hpp"
#include "core/util/error.hpp"

namespace zelto::ports {

// Target names of the selection protocol.
inline constexpr const char* TARGET_UTF8 = "UTF8_STRING";
inline constexpr const char* TARGET_TEXT_PLAIN_UTF8 = "text/plain;charset=utf-8";
inline constexpr const char* TARGET_PNG = "image/png";
// Set by password managers (KeePassXC, KDE) on secrets: such a copy is never read.
inline constexpr const char* TARGET_PASSWORD_HINT = "x-kde-passwordManagerHint";

// Largest text and image the listener reads; larger copies are dropped.
inline constexpr std::size_t MAX_READ_TEXT_BYTES = 1'048'576;
inline constexpr std::size_t MAX_READ_PNG_BYTES = 64 * 1024 * 1024;

// One selection target of a written value and its bytes.
struct ClipTarget {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipTarget&) const = default;
};

// A write request. Text is offered as UTF8_STRING and text/plain;charset=utf-8;
// an image as image/png after a capped decode check (an undecodable image is
// not written). Targets are offered as given, for other kinds of value.
struct ClipWrite {
  enum class Kind { Text, Image, Targets };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<std::uint8_t> png;
  std::vector<ClipTarget> targets;

  static ClipWrite from_text(std::string t) { return ClipWrite{Kind::Text, std::move(t), {}, {}}; }
  static ClipWrite from_png(std::vector<std::uint8_t> p) { return ClipWrite{Kind::Image, {}, std::move(p), {}}; }
  static ClipWrite from_targets(std::vector<ClipTarget> t) { return ClipWrite{Kind::Targets, {}, {}, std::move(t)}; }
  static ClipWrite from_content(const ClipContent& c) { return c.is_image() ? from_png(c.png) : from_text(c.text); }
  bool operator==(const ClipWrite&) const = default;
};

// Where write requests go: the listener thread, or a fake.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  // Queues the request and returns at once. The result is the request's
  // sequence number (1, 2, ... in the order of the requests), or 0 when the
  // listener is gone and the request was dropped. Whether the clipboard was
  // really written is not reported.
  virtual std::uint64_t post(ClipWrite write) = 0;
  // The listener's window (an X11 window id; 0 for a fake).
  virtual std::uint64_t window() const = 0;
  // The sequence number of the write whose value the listener's window owns
  // now; 0 when it owns none (another program copied since, or nothing was
  // written).
  virtual std::uint64_t owned_write() const = 0;
  // The first of `targets` that the clipboard's value offers, read within the
  // listener's time limits and at most `max_bytes`; none when the clipboard is
  // empty, offers none of them (or the password-manager hint), the owner does
  // not answer in time, the data is larger, or the listener is gone. Any
  // thread but the listener's; blocks until the listener answers.
  virtual std::optional<ClipTarget> fetch(std::vector<std::string> targets, std::size_t max_bytes) = 0;
};

// What other threads hold to write to the clipboard. Cheap to copy. The
// listener stops when the last handle to it is gone.
class ClipboardHandle {
 public:
  explicit ClipboardHandle(std::shared_ptr<ClipboardSink> sink) : sink_(std::move(sink)) {}
  std::uint64_t window() const { return sink_->window(); }
  ClipboardSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<ClipboardSink> sink_;
};

// Any thread; never blocks on the clipboard. The request's sequence number, 0
// when it was dropped.
inline std::uint64_t clipboard_write(const ClipboardHandle& handle, ClipWrite write) {
  return handle.sink().post(std::move(write));
}

// Called on the listener thread once per accepted copy of another program; it
// must hand long work elsewhere (no write is served while it runs).
using ClipChange = std::function<void(ClipContent)>;

// No listener can run (no display, or the display lacks what the listener
// needs). The program goes on without clipboard sync.
class ClipboardUnavailable : public Error {
 public:
  using Error::Error;
};

// The listener thread could not be started ("spawn clipboard thread") or
// ended before its window existed ("clipboard window"). Ends the program.
class ClipboardStartFailed : public Error {
 public:
  using Error::Error;
};

// How the engine start-up starts the listener; empty when there is none to
// start. Starting throws ClipboardUnavailable or ClipboardStartFailed.
using ClipboardStarter = std::function<ClipboardHandle(ClipChange on_change)>;

}  // namespace zelto::ports
