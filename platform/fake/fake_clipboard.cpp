#include "platform/fake/fake_clipboard.hpp"

#include "core/image/png_codec.hpp"

namespace zelto::platform {

ClipboardStarter FakeClipboard::starter() {
  std::weak_ptr<FakeClipboard> weak = weak_from_this();
  return [weak](ClipChange on_change) {
    std::shared_ptr<FakeClipboard> self = weak.lock();
    if (!self) throw ClipboardUnavailable("the fake clipboard is gone");
    std::lock_guard lock(self->mutex_);
    self->on_change_ = std::move(on_change);
    return self->handle();
  };
}

void FakeClipboard::copy(ClipContent content) {
  ClipChange on_change;
  {
    std::lock_guard lock(mutex_);
    current_ = ClipWrite::from_content(content);
    on_change = on_change_;
  }
  if (on_change) on_change(std::move(content));
}

std::uint64_t FakeClipboard::post(ClipWrite write) {
  const bool performed = write.kind != ClipWrite::Kind::Image || image::decode_png(write.png).has_value();
  std::lock_guard lock(mutex_);
  requests_.push_back(write);
  if (performed) {
    current_ = write;
    writes_.push_back(std::move(write));
  }
  changed_.notify_all();
  return requests_.size();
}

std::vector<ClipWrite> FakeClipboard::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ClipWrite> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::optional<ClipWrite> FakeClipboard::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool FakeClipboard::wait_for_writes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return writes_.size() >= n; });
}

}  // namespace zelto::platform
