#pragma once
// An engine on 127.0.0.1 with a free port, short time limits, a temporary data
// folder, captured diagnostics and a reader of its events, for loopback tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/rt/runtime.hpp"
#include "tests/support/peer/peer_identity.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

using Millis = std::chrono::milliseconds;

// Time limits for tests: long enough never to fire by accident on a loaded
// machine, short enough that a test waiting for one stays quick. Tests that
// exercise a limit shorten it further.
rt::Timings test_timings();

// Fresh pairing keys, as the engine makes them, counting each in `made`: a
// request the PC answers with a key of its own.
std::function<PairingEphemeral()> counted_ephemeral(std::atomic<int>& made);

class EngineHarness {
 public:
  // `tweak` adjusts the options before the engine starts (timings, clocks, lister).
  explicit EngineHarness(std::function<void(EngineOptions&)> tweak = {});
  ~EngineHarness();

  std::uint16_t port() const { return engine->port; }
  const std::filesystem::path& data_dir() const { return dir.path(); }

  // Stores the peer as paired (config.json is saved).
  void add_peer(const PeerIdentity& id, std::optional<std::string> last_addr = {});
  void set_settings(const std::function<void(Settings&)>& change);

  // The next event within `limit`, or none.
  std::optional<Event> next_event(Millis limit = Millis(5000));
  // The next event must be a T (events of other kinds before it fail the test).
  template <class T>
  T expect_event(Millis limit = Millis(5000)) {
    auto e = next_event(limit);
    if (!e) throw Error(std::string("no event within the limit, expected ") + typeid(T).name());
    if (!std::holds_alternative<T>(*e)) {
      throw Error("expected another event than " + std::string(event_type(*e)));
    }
    return std::get<T>(*e);
  }
  // Skips events until a T arrives.
  template <class T>
  T wait_event(Millis limit = Millis(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Error(std::string("no event of the wanted kind: ") + typeid(T).name());
      auto e = next_event(left);
      if (e && std::holds_alternative<T>(*e)) return std::get<T>(*e);
    }
  }
  // No event at all arrives within `limit`.
  void expect_no_event(Millis limit);

  // Runs `op` on the engine's runtime; the future holds its result or error.
  template <class T>
  std::future<T> start(net::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    net::co_spawn(engine->executor(), std::move(op), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return future;
  }
  // Runs `op` on the engine's runtime and waits for it (at most `limit`).
  template <class T>
  T run(net::awaitable<T> op, Millis limit = Millis(5000)) {
    std::future<T> f = start(std::move(op));
    if (f.wait_for(limit) != std::future_status::ready) throw Error("the engine task did not end within the limit");
    return f.get();
  }

  // Every diagnostic line written so far.
  std::vector<std::string> diagnostics();
  // Waits for a line containing `text`, looking only at lines after the one
  // the previous successful wait matched; a match moves that point past its
  // line. So each line satisfies one wait at most, and a line an earlier case
  // logged cannot stand in for the line a later case must produce. Lines
  // skipped over on the way to a match are passed for good.
  bool wait_diagnostic(const std::string& text, Millis limit = Millis(5000));

  TempDir dir;
  rt::Runtime runtime;
  std::shared_ptr<Engine> engine;

 private:
  rt::EventQueue<Event> events_;
  std::mutex diag_mutex_;
  std::vector<std::string> diag_lines_;
  std::size_t diag_cursor_ = 0;  // index of the first line the next wait looks at
};

}  // namespace zelto::test
