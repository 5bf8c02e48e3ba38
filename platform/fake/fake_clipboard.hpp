#pragma once
// An in-memory clipboard for tests: copies of "other programs" are delivered
// to the change callback, write requests are recorded, and a write is
// performed under the listener's rules (an image that does not decode within
// the limits is dropped).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ports/clipboard.hpp"

namespace zelto::platform {

class FakeClipboard final : public ports::ClipboardSink, public std::enable_shared_from_this<FakeClipboard> {
 public:
  static std::shared_ptr<FakeClipboard> create() { return std::shared_ptr<FakeClipboard>(new FakeClipboard); }

  ports::ClipboardHandle handle() { return ports::ClipboardHandle(shared_from_this()); }
  // Keeps the change callback it is given and returns handle().
  ports::ClipboardStarter starter();

  // Another program copies `content`: the change callback gets it on the
  // calling thread. Without a callback (not started) nothing is reported.
  void copy(ClipContent content);

  // Another program puts these targets on the clipboard (no change is reported).
  void offer(std::vector<ports::ClipTarget> targets);

  std::uint64_t post(ports::ClipWrite write) override;
  std::uint64_t window() const override { return 0; }
  std::uint64_t owned_write() const override;
  std::optional<ports::ClipTarget> fetch(std::vector<std::string> targets, std::size_t max_bytes) override;

  // Every request, in order.
  std::vector<ports::ClipWrite> requests() const;
  // The requests that were performed, in order.
  std::vector<ports::ClipWrite> writes() const;
  // The clipboard's value: the last performed write or copy.
  std::optional<ports::ClipWrite> current() const;
  // Waits until at least n writes were performed.
  bool wait_for_writes(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  FakeClipboard() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ports::ClipChange on_change_;
  std::vector<ports::ClipWrite> requests_;
  std::vector<ports::ClipWrite> writes_;
  std::optional<ports::ClipWrite> current_;
  std::uint64_t owned_ = 0;  // the request number of the write that made current_, 0 for a copy
};

}  // namespace zelto::platform
