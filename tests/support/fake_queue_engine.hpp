#pragma once
// An engine stand-in for the send queue and the screenshot watcher: a
// scriptable list of live sessions, paired peers and settings, and a send_file
// that records every offer and answers through a script.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/send_queue.hpp"
#include "core/rt/timeout.hpp"
#include "core/util/error.hpp"

namespace zelto::test {

struct Offer {
  std::string peer;
  std::string path;
  std::optional<std::string> dir;
  std::optional<std::string> album;
};

class FakeQueueEngine : public files::QueueEngine {
 public:
  // The answer to one offer: a transfer id, or throw zelto::Error. Runs while
  // send_file is in progress, so it may deliver events "early". Default: "t1",
  // "t2", ... in offer order.
  std::function<std::string(const Offer&, std::size_t index)> on_send;
  // When set, send_file waits this long before answering (lets drains overlap).
  std::optional<rt::Duration> delay;

  void connect(std::string id, std::string name = "") {
    std::lock_guard lock(mutex_);
    connected_.emplace_back(std::move(id), std::move(name));
  }
  void disconnect(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(connected_, [&](const auto& c) { return c.first == id; });
  }
  void add_peer(Peer p) {
    std::lock_guard lock(mutex_);
    peers_.push_back(std::move(p));
  }
  void set_settings(Settings s) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(s);
  }
  std::vector<Offer> offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }

  std::vector<std::pair<std::string, std::string>> connected_peers() override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  std::vector<Peer> list_peers() override {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  Settings get_settings() override {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  net::awaitable<std::string> send_file(std::string peer, std::string path, std::optional<std::string> dir,
                                        std::optional<std::string> album) override {
    Offer offer{std::move(peer), std::move(path), std::move(dir), std::move(album)};
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      offers_.push_back(offer);
      index = offers_.size() - 1;
    }
    if (delay) co_await rt::sleep_for(*delay);
    if (on_send) co_return on_send(offer, index);
    co_return "t" + std::to_string(index + 1);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> connected_;
  std::vector<Peer> peers_;
  Settings settings_;
  std::vector<Offer> offers_;
};

// Log lines collected in memory.
class LogLines {
 public:
  program::LogFn sink() {
    return [this](std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(m);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline Peer make_peer(std::string id, std::string name, std::string platform,
                      std::optional<std::string> alias = std::nullopt, std::optional<std::string> app = std::nullopt) {
  Peer p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.platform = std::move(platform);
  p.psk = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  p.alias = std::move(alias);
  p.app = std::move(app);
  return p;
}

}  // namespace zelto::test
