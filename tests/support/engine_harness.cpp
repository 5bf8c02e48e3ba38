/*
 * Builds a loopback engine for tests, with helpers to read what it reports. The constructor fills
 * EngineOptions with a loopback bind, a data folder inside the harness's temporary dir, test
 * timings and an empty interface list. It lets the test's tweak override those, then starts the
 * runtime and the engine core. Diagnostic lines collect in a mutex-guarded list that
 * wait_diagnostic scans from a cursor, and events come from the engine's queue taken at
 * construction.
 */
#include "tests/support/engine_harness.hpp"

#include <thread>

#include "core/engine/network.hpp"

namespace zelto::test {

rt::Timings test_timings() {
  rt::Timings t;
  t.first_frame = Millis(3000);
  t.peer_auth = Millis(3000);
  t.outbound_handshake = Millis(3000);
  t.idle = Millis(10000);
  t.ping_period = Millis(60000);
  t.pair_answer = Millis(3000);
  t.dial_period = Millis(60000);
  return t;
}

std::function<PairingEphemeral()> counted_ephemeral(std::atomic<int>& made) {
  return [&made] {
    ++made;
    PairingEphemeral out;
    out.keys = crypto::p256_keypair();
    crypto::random_fill(out.nonce);
    return out;
  };
}

EngineHarness::EngineHarness(std::function<void(EngineOptions&)> tweak) {
  EngineOptions options;
  options.bind_address = "127.0.0.1";
  // Port 0 lets the system choose a free port; port() reads back the one the engine got.
  options.port = 0;
  options.data_dir = dir / "data";
  options.timings = test_timings();
  // Tests read the line of each connection they end; those of the sampling
  // of such lines set the program's limit back.
  options.limits.unauthenticated_end_lines = 1000;
  options.interfaces = [] { return std::optional<std::vector<lan::IfAddr>>(std::vector<lan::IfAddr>{}); };
  // Called from engine threads, hence the lock; it captures this, so it must not run after the
  // harness is gone.
  options.diagnostics = [this](const std::string& line) {
    std::lock_guard lock(diag_mutex_);
    diag_lines_.push_back(line);
  };
  // The tweak runs after every default is set, so it can override any of them, diagnostics
  // included.
  if (tweak) tweak(options);
  runtime.start();
  engine = start_engine_core(runtime, std::move(options));
  events_ = engine->events;
}

EngineHarness::~EngineHarness() {
  // Stopping and joining first ends the engine's work while the mutex and line list it writes to
  // still exist.
  runtime.stop();
  runtime.join();
}

void EngineHarness::add_peer(const PeerIdentity& id, std::optional<std::string> last_addr) {
  // The change and its save run inside one with() call, so the saved file holds the new peer.
  engine->config.with([&](Config& c) {
    upsert_peer(c, id.peer_record(std::move(last_addr)));
    save_config(c);
  });
}

void EngineHarness::set_settings(const std::function<void(Settings&)>& change) {
  engine->config.with([&](Config& c) {
    change(c.settings);
    save_config(c);
  });
}

std::optional<Event> EngineHarness::next_event(Millis limit) {
  auto got = events_.blocking_pop_for(limit);
  if (!got.has_value()) return std::nullopt;
  return std::move(*got.value);
}

void EngineHarness::expect_no_event(Millis limit) {
  auto e = next_event(limit);
  // Any event at all fails, and the message names its type.
  if (e) throw Error("unexpected event " + std::string(event_type(*e)));
}

std::vector<std::string> EngineHarness::diagnostics() {
  std::lock_guard lock(diag_mutex_);
  return diag_lines_;
}

bool EngineHarness::wait_diagnostic(const std::string& text, Millis limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(diag_mutex_);
      // Scanning starts at the cursor, so lines before an earlier match are never looked at again.
      for (std::size_t i = diag_cursor_; i < diag_lines_.size(); ++i) {
        if (diag_lines_[i].find(text) != std::string::npos) {
          diag_cursor_ = i + 1;
          return true;
        }
      }
    }
    // The deadline is checked only after a scan, so even a zero limit looks at the lines already
    // there.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

}  // namespace zelto::test
