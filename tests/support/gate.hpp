#pragma once
// Where a test's job waits until the test lets it go. A wait gives up by
// itself after the gate's limit, so that a wrong test ends with a failure
// instead of a hang.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelto::test {

class Gate {
 public:
  explicit Gate(std::chrono::milliseconds limit = std::chrono::seconds(10)) : limit_(limit) {}

  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, limit_, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // How many jobs wait at the gate now.
  int waiting() {
    std::lock_guard lock(m_);
    return waiting_;
  }
  // Waits until `n` jobs wait at the gate; false when the limit passes first.
  bool reached(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit_, [&] { return waiting_ >= n; });
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace zelto::test
