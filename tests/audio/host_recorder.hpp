/*
 * Records every snapshot the host emits and every stderr line it writes, and lets a test block
 * until enough of either has arrived. emit_fn and line_fn hand out callbacks that append under one
 * mutex and wake one shared condition variable, which every wait method sleeps on. The callbacks
 * capture this, so the recorder must outlive whatever holds them. The free helpers read the
 * calling process's thread names from /proc, which exists only on Linux.
 */
#pragma once
// Records what an AudioHost emits and writes, and waits for it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/audio_commands.hpp"

namespace zelto::test {

class HostRecorder {
 public:
  app::AudioHost::EmitFn emit_fn() {
    // Notifying while the lock is held wakes every waiter, whichever list it watches, and each
    // rechecks its own predicate.
    return [this](const json::Value& snapshot) {
      std::lock_guard lock(mutex_);
      emitted_.push_back(snapshot);
      cv_.notify_all();
    };
  }
  audio::LineFn line_fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }

  // Returns a copy, so the caller can inspect it without holding the lock while callbacks keep
  // appending.
  std::vector<json::Value> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until `pred` holds for what was emitted; false after `limit`.
  bool wait_emitted(const std::function<bool(const std::vector<json::Value>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock after every wake-up; the result is its value when the wait
    // ends, so a condition met right at the limit still counts.
    return cv_.wait_for(lock, limit, [&] { return pred(emitted_); });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_emitted([n](const std::vector<json::Value>& e) { return e.size() >= n; }, limit);
  }
  bool wait_lines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json::Value> emitted_;
  std::vector<std::string> lines_;
};

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing /proc end the loop with no names instead of throwing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

inline std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  // Each exact match adds one; the kernel keeps at most 15 characters of a thread name, so callers
  // pass names no longer than that.
  for (const std::string& t : thread_names()) n += t == name;
  return n;
}

}  // namespace zelto::test
