/*
 * Serves as an in-memory clipboard sink. starter() stores the change callback, copy() and offer()
 * act as other programs, post() records the program's write requests and applies those that pass,
 * and fetch() answers reads from the current value by target name. All state sits under mutex_,
 * and changed_ wakes wait_for_writes() after each post. owned_ links current_ to the request
 * number that set it, or holds 0 after a copy or offer.
 */
#include "platform/fake/fake_clipboard.hpp"

#include "core/image/png_codec.hpp"

namespace zelto::platform {

using ports::ClipChange;
using ports::ClipTarget;
using ports::ClipWrite;
using ports::ClipboardStarter;
using ports::ClipboardUnavailable;
using ports::TARGET_PASSWORD_HINT;
using ports::TARGET_PNG;
using ports::TARGET_TEXT_PLAIN_UTF8;
using ports::TARGET_UTF8;

ClipboardStarter FakeClipboard::starter() {
  // A weak pointer keeps the starter from holding the clipboard alive; once the clipboard is
  // destroyed, starting throws ClipboardUnavailable.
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
    owned_ = 0;
    // The callback is copied under the lock but called after the lock is released, so it can call
    // fetch() or post() without blocking on the non-recursive mutex_.
    on_change = on_change_;
  }
  if (on_change) on_change(std::move(content));
}

std::uint64_t FakeClipboard::post(ClipWrite write) {
  // An image write is applied only when its PNG decodes; other kinds always apply. The decoding
  // runs before the lock is taken.
  const bool performed = write.kind != ClipWrite::Kind::Image || image::decode_png(write.png).has_value();
  std::lock_guard lock(mutex_);
  requests_.push_back(write);
  if (performed) {
    current_ = write;
    // The request number is the count of requests so far: the third post returns 3 and sets owned_
    // to 3. A dropped request still gets its number but leaves owned_ as it was.
    owned_ = requests_.size();
    writes_.push_back(std::move(write));
  }
  changed_.notify_all();
  return requests_.size();
}

void FakeClipboard::offer(std::vector<ClipTarget> targets) {
  std::lock_guard lock(mutex_);
  current_ = ClipWrite::from_targets(std::move(targets));
  owned_ = 0;
}

std::uint64_t FakeClipboard::owned_write() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

std::optional<ClipTarget> FakeClipboard::fetch(std::vector<std::string> targets, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  std::vector<ClipTarget> offered;
  switch (current_->kind) {
    case ClipWrite::Kind::Text: {
      std::vector<std::uint8_t> bytes(current_->text.begin(), current_->text.end());
      offered = {ClipTarget{TARGET_UTF8, bytes}, ClipTarget{TARGET_TEXT_PLAIN_UTF8, bytes}};
      break;
    }
    case ClipWrite::Kind::Image: offered = {ClipTarget{TARGET_PNG, current_->png}}; break;
    case ClipWrite::Kind::Targets: offered = current_->targets; break;
  }
  for (const ClipTarget& t : offered) {
    // A password hint target among the offered ones blocks every read.
    if (t.name == TARGET_PASSWORD_HINT) return std::nullopt;
  }
  // The caller's order decides: asking for {PNG, UTF8} from text skips PNG and returns the UTF8
  // bytes. The first match that is too large gives nullopt, and later wants are not tried.
  for (const std::string& want : targets) {
    for (const ClipTarget& t : offered) {
      if (t.name == want) return t.bytes.size() <= max_bytes ? std::optional<ClipTarget>(t) : std::nullopt;
    }
  }
  return std::nullopt;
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
  // Gives false when the limit passes before n writes have been applied.
  return changed_.wait_for(lock, limit, [&] { return writes_.size() >= n; });
}

}  // namespace zelto::platform
