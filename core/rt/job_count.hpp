#pragma once
// Counts jobs of one kind handed to another thread (the removal of the files
// that ended sessions left behind), so that whoever must see them done (the
// quit) can wait for those alone, not for everything the pool is doing.
//
//   std::shared_ptr<void> token = removals->hold();   // one more under way
//   post(pool, [token] { ...; });                       // done when the job lets go of it
//   removals->wait_zero(2s);
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zelto::rt {

class JobCount : public std::enable_shared_from_this<JobCount> {
 public:
  // One more job, counted until the returned token is destroyed. Any thread.
  std::shared_ptr<void> hold() {
    {
      std::lock_guard lock(m_);
      ++n_;
    }
    std::shared_ptr<JobCount> self = shared_from_this();
    return std::shared_ptr<void>(nullptr, [self](void*) { self->release(); });
  }
  // Waits up to `limit` until no job is counted; true when none is.
  template <class Rep, class Period>
  bool wait_zero(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return n_ == 0; });
  }
  std::size_t count() const {
    std::lock_guard lock(m_);
    return n_;
  }

 private:
  void release() {
    std::lock_guard lock(m_);
    if (--n_ == 0) cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t n_ = 0;
};

}  // namespace zelto::rt
