#pragma once
// Work that other devices send (clips to decode and record, snippets to
// merge), handled on a pool in one serial lane per sender: the items of one
// sender are handled one at a time, in the order they came, while the lanes
// of different senders run side by side, so a device that floods delays only
// itself. Each lane lets at most a set number of items of each kind wait; one
// more drops the oldest waiting item of that kind. Drops are counted and told
// through `report`, one call per lane and period at most (a timer tells what
// a busy period left unreported), so a flood cannot flood the log either.
//
// A lane hands the pool one item at a time and posts itself again for the
// next, so busy lanes take turns on the pool's threads.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/net.hpp"
#include "core/rt/spawn.hpp"

namespace zelto::rt {

template <class T>
class SenderLanes : public std::enable_shared_from_this<SenderLanes<T>> {
 public:
  struct Options {
    Executor executor;  // where items are handled and timers run
    // Per kind: how many items of that kind one lane lets wait besides the
    // one being handled (at least 1).
    std::vector<std::size_t> waiting_limits{1};
    // The kind of an item, an index into waiting_limits; empty: always 0.
    std::function<std::size_t(const T&)> kind_of;
    // Handles one item. Exceptions are reported as panics and end only that item.
    std::function<void(const std::string& sender, T item)> handle;
    // Items dropped by the lane of `sender`, by kind, since the last report.
    std::function<void(const std::string& sender, const std::vector<std::uint64_t>& dropped)> report;
    std::chrono::milliseconds report_period{std::chrono::seconds(10)};
  };

  static std::shared_ptr<SenderLanes> create(Options options) {
    return std::shared_ptr<SenderLanes>(new SenderLanes(std::move(options)));
  }

  // Queues the item in its sender's lane; never blocks.
  void push(const std::string& sender, T item) {
    const std::size_t kind = kind_of(item);
    std::optional<std::vector<std::uint64_t>> report_now;
    bool start = false;
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      Lane& lane = lanes_[sender];
      if (lane.waiting.size() < options_.waiting_limits.size()) {
        lane.waiting.resize(options_.waiting_limits.size(), 0);
        lane.dropped.resize(options_.waiting_limits.size(), 0);
      }
      if (lane.waiting[kind] >= std::max<std::size_t>(options_.waiting_limits[kind], 1)) {
        for (auto it = lane.items.begin(); it != lane.items.end(); ++it) {
          if (kind_of(*it) != kind) continue;
          lane.items.erase(it);
          --lane.waiting[kind];
          ++lane.dropped[kind];
          --pending_;
          break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!lane.last_report || now - *lane.last_report >= options_.report_period) {
          report_now = take_dropped(lane);
          lane.last_report = now;
        } else if (!lane.report_scheduled) {
          lane.report_scheduled = true;
          schedule = true;
        }
      }
      lane.items.push_back(std::move(item));
      ++lane.waiting[kind];
      ++pending_;
      if (!lane.running) {
        lane.running = true;
        start = true;
      }
    }
    if (report_now && options_.report) options_.report(sender, *report_now);
    if (schedule) schedule_report(sender);
    if (start) post_next(sender);
  }

  // Items waiting or being handled, in every lane.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  // Calls `fn` once nothing is pending (at once, on this thread, when nothing is).
  void when_idle(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (pending_ > 0) {
        idle_waiters_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  struct Lane {
    std::deque<T> items;
    std::vector<std::size_t> waiting;    // by kind
    std::vector<std::uint64_t> dropped;  // by kind, not yet reported
    std::optional<std::chrono::steady_clock::time_point> last_report;
    bool report_scheduled = false;
    bool running = false;
  };

  explicit SenderLanes(Options options) : options_(std::move(options)) {
    if (options_.waiting_limits.empty()) options_.waiting_limits.push_back(1);
  }

  std::size_t kind_of(const T& item) const {
    if (!options_.kind_of) return 0;
    const std::size_t k = options_.kind_of(item);
    return k < options_.waiting_limits.size() ? k : options_.waiting_limits.size() - 1;
  }

  static std::optional<std::vector<std::uint64_t>> take_dropped(Lane& lane) {
    bool any = false;
    for (std::uint64_t n : lane.dropped) any = any || n > 0;
    if (!any) return std::nullopt;
    std::vector<std::uint64_t> out(lane.dropped.size(), 0);
    std::swap(out, lane.dropped);
    return out;
  }

  void post_next(const std::string& sender) {
    net::post(options_.executor, [self = this->shared_from_this(), sender] { self->handle_next(sender); });
  }

  // Handles the lane's next item, then posts itself again while items wait.
  void handle_next(const std::string& sender) {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      Lane& lane = lanes_[sender];
      if (lane.items.empty()) {
        lane.running = false;
        return;
      }
      item.emplace(std::move(lane.items.front()));
      lane.items.pop_front();
      --lane.waiting[kind_of(*item)];
    }
    try {
      options_.handle(sender, std::move(*item));
    } catch (const std::exception& e) {
      report_panic(std::string("[panic] ") + sender + ": " + e.what());
    }
    bool more = false;
    std::vector<std::function<void()>> idle;
    {
      std::lock_guard lock(mutex_);
      --pending_;
      Lane& lane = lanes_[sender];
      more = !lane.items.empty();
      if (!more) lane.running = false;
      if (pending_ == 0) idle.swap(idle_waiters_);
    }
    if (more) post_next(sender);
    for (auto& fn : idle) fn();
  }

  // Tells, one period after the last report, what was dropped since.
  void schedule_report(const std::string& sender) {
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(mutex_);
      at = *lanes_[sender].last_report + options_.report_period;
    }
    auto timer = std::make_shared<net::steady_timer>(options_.executor, at);
    timer->async_wait([self = this->shared_from_this(), sender, timer](const boost::system::error_code& ec) {
      if (ec) return;
      std::optional<std::vector<std::uint64_t>> report;
      {
        std::lock_guard lock(self->mutex_);
        Lane& lane = self->lanes_[sender];
        lane.report_scheduled = false;
        report = take_dropped(lane);
        if (report) lane.last_report = std::chrono::steady_clock::now();
      }
      if (report && self->options_.report) self->options_.report(sender, *report);
    });
  }

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Lane> lanes_;  // one per sender that ever sent; senders are paired devices
  std::size_t pending_ = 0;
  std::vector<std::function<void()>> idle_waiters_;
};

}  // namespace zelto::rt
