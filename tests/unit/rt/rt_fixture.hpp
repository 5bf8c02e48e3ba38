#pragma once
// Helpers for the runtime's tests: run a coroutine to its end and collect the
// panic lines that spawn() reports.
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto::rt::testing {

using namespace std::chrono_literals;

// A safety limit for waits that normally end at once; never reached by a passing test.
inline constexpr auto kHang = 10s;

// Runs `task` on `ex` (whose context must be running) and returns its result.
template <typename T>
T run_on(const Executor& ex, net::awaitable<T> task) {
  auto result = net::co_spawn(ex, std::move(task), net::use_future);
  if (result.wait_for(kHang) != std::future_status::ready) throw std::runtime_error("task hangs");
  return result.get();
}

// Runs `task` on a context that no other thread runs, until nothing is left
// to do, and returns its result.
template <typename T>
T run_to_end(net::io_context& ctx, net::awaitable<T> task) {
  auto result = net::co_spawn(ctx, std::move(task), net::use_future);
  ctx.restart();
  ctx.run();
  return result.get();
}

// Replaces the panic reporter for the life of the fixture.
class PanicLines {
 public:
  PanicLines() {
    previous_ = set_panic_reporter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~PanicLines() { set_panic_reporter(std::move(previous_)); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  PanicReporter previous_;
};

// A connected TCP pair over 127.0.0.1 on `ctx`.
struct TcpPair {
  explicit TcpPair(net::io_context& ctx) : server(ctx), client(ctx) {
    net::ip::tcp::acceptor acceptor(ctx, {net::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  net::ip::tcp::socket server;
  net::ip::tcp::socket client;
};

}  // namespace zelto::rt::testing
