#pragma once
// An in-memory sound system for tests: endpoints and defaults set by the
// test, failures on request, change notifications when the test says, and a
// record of every call. Any thread.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/audio.hpp"

namespace zelto::platform::fake {

class FakeAudioSystem final : public ports::AudioSystem, public std::enable_shared_from_this<FakeAudioSystem> {
 public:
  // ------------------------------------------------------------ scripting
  // The names the snapshot reports.
  std::string platform = "fake";
  std::string backend = "memory";

  // Adds an endpoint at the end of its flow's list.
  void add(ports::AudioFlow flow, ports::AudioEndpoint endpoint);
  void remove(const std::string& id);
  // The endpoint as it stands now (a test reads back what a set did).
  std::optional<ports::AudioEndpoint> endpoint(const std::string& id) const;
  // The default of a flow for a role; none clears it.
  void set_default_for(ports::AudioFlow flow, ports::AudioRole role, std::optional<std::string> id);
  std::optional<std::string> default_for(ports::AudioFlow flow, ports::AudioRole role) const;

  // Failures: while set, the call of that step fails with this detail text.
  // `fail_set_default_after` lets that many set_default calls succeed first.
  struct Failures {
    // Each with its own initializer, so a designated list may name only one.
    std::optional<std::string> connect{}, list{}, subscribe{}, set_default{}, set_volume{}, set_mute{};
    unsigned set_default_after = 0;
  };
  void set_failures(Failures failures);

  // One change notification to every running watch.
  void notify();
  // The server goes away: every running watch returns this reason.
  void drop_watches(const std::string& reason);
  // How many watches hold a subscription now.
  std::size_t watching() const;
  // Waits until `n` watches hold a subscription; false after `limit`.
  bool wait_watching(std::size_t n, std::chrono::milliseconds limit) const;

  // Every call in order: "connect", "endpoints render", "default capture console",
  // "find <id>", "set_default render <id> console", "set_volume render <id> 0.3",
  // "set_mute capture <id> true", "watch".
  std::vector<std::string> calls() const;
  void clear_calls();

  // ------------------------------------------------------------ AudioSystem
  std::string platform_name() const override;
  std::string backend_name() const override;
  std::unique_ptr<ports::AudioConnection> connect() override;
  std::optional<std::string> watch(const std::function<void()>& on_change, const std::function<void()>& on_ready,
                                   ports::WatchStop& stop) override;

 private:
  class Connection;
  friend class Connection;

  struct Entry {
    ports::AudioFlow flow;
    ports::AudioEndpoint endpoint;
  };
  void record(std::string call);
  Entry* find_entry(const std::string& id);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::map<std::pair<ports::AudioFlow, ports::AudioRole>, std::string> defaults_;
  Failures failures_;
  std::vector<std::string> calls_;
  std::size_t watching_ = 0;
  std::uint64_t notifications_ = 0;  // sent so far
  std::uint64_t drops_ = 0;
  std::string drop_reason_;
};

}  // namespace zelto::platform::fake
