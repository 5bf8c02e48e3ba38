#pragma once
// A FIFO where a file is expected: a blocking open waits for the other end
// that never comes. A test runs the reader (or writer) under this trap; when
// it hangs, the trap lets it go and reports it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

namespace zelto::test {

// Makes a FIFO at `fifo`; false when it cannot.
inline bool make_fifo(const std::filesystem::path& fifo) { return ::mkfifo(fifo.c_str(), 0600) == 0; }

// Runs `reader` and answers whether it came back by itself (within a deadline
// far beyond any real open); one stuck on `fifo` is released before the
// answer, so the test goes on either way.
template <class F>
bool returns_by_itself(const std::filesystem::path& fifo, F&& reader) {
  auto done = std::async(std::launch::async, std::forward<F>(reader));
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A reader end lets a stuck writer's open through (its line lands in the
  // pipe); a writer end opened and closed lets a stuck reader through to EOF.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  do {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  } while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  if (read_end >= 0) ::close(read_end);
  return false;
}

}  // namespace zelto::test
