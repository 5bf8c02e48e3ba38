#include "core/rt/outside.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/rt/spawn.hpp"
#include "core/util/memory.hpp"

namespace zelto::rt {

struct OutsideWork::State : std::enable_shared_from_this<State> {
  explicit State(Options o) : options(std::move(o)) {}

  // A job and what hands its result to whoever waits for it.
  struct Work {
    Job job;
    Job answer;
    bool letting_go = false;  // see let_go: runs even after close
    Asker who;
  };
  // A device's jobs, in all or for one place.
  struct Share {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t large = 0;  // large jobs running (counted in all only)
    bool empty() const { return running == 0 && waiting == 0; }
  };
  struct PlaceJobs {
    std::size_t running = 0;  // admitted: on a thread or in `ready`
    std::deque<Work> waiting;         // the user's and the program's
    std::deque<Work> device_waiting;  // the devices'
    std::size_t devices_running = 0;
    std::unordered_map<std::string, Share> devices;
    std::size_t waiting_count() const { return waiting.size() + device_waiting.size(); }
  };
  struct Ready {
    std::string place;
    Work work;
  };

  const Options options;
  mutable std::mutex m;
  std::condition_variable cv;
  std::condition_variable idle_cv;  // wait_idle's
  std::unordered_map<std::string, PlaceJobs> places;
  std::deque<Ready> ready;  // admitted, not yet taken by a thread
  std::size_t running = 0;  // admitted jobs in all
  std::size_t waiting = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t handing = 0;  // threads handing over an answer, back for work next
  bool closed = false;
  std::unordered_map<std::string, Share> devices;  // by device, in all
  std::size_t devices_running = 0;
  std::size_t large_held = 0;  // devices' large jobs running or waiting

  static std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
  // What devices together may hold: the rest is the user's.
  std::size_t devices_threads() const { return less(options.threads, options.user_threads); }
  std::size_t devices_per_place() const { return less(options.per_place, options.user_per_place); }
  std::size_t devices_waiting_per_place() const {
    return less(options.waiting_per_place, options.user_waiting_per_place);
  }

  bool has_room(const PlaceJobs& p) const { return p.running < options.per_place && running < options.threads; }
  // Whether its place, and its share in it, let a device's job run now.
  bool place_lets(const PlaceJobs& p, const Share& mine, const Share& device, bool large) const {
    return p.running < options.per_place && p.devices_running < devices_per_place() &&
           mine.running < options.device_per_place && (!large || device.large < options.device_large_jobs);
  }
  // Whether the pool's threads, and the device's share of them, let it run now.
  bool threads_let(const Share& device) const {
    return running < options.threads && devices_running < devices_threads() &&
           device.running < options.device_threads;
  }

  // With `m` held. Counts the job as running and makes sure a thread takes
  // it: an idle one, one that is handing over an answer, or a new one. False,
  // with nothing changed, when no thread can be had.
  bool admit(const std::string& place, PlaceJobs& p, Work& work) {
    if (ready.size() + 1 > idle + handing && !spawn()) return false;
    ++p.running;
    ++running;
    if (work.who.is_device()) {
      ++p.devices_running;
      ++devices_running;
      ++p.devices[work.who.device].running;
      Share& d = devices[work.who.device];
      ++d.running;
      if (work.who.large) ++d.large;
    }
    ready.push_back(Ready{place, std::move(work)});
    cv.notify_one();
    return true;
  }

  // With `m` held: one less of the device's jobs in `counts` (a place's or all).
  static void count_down(std::unordered_map<std::string, Share>& counts, const std::string& device,
                         std::size_t Share::*which) {
    auto it = counts.find(device);
    if (it == counts.end()) return;
    --(it->second.*which);
    if (it->second.empty()) counts.erase(it);
  }

  // With `m` held: a device's job no longer runs.
  void release_running(PlaceJobs& p, const Asker& who) {
    --p.devices_running;
    --devices_running;
    if (who.large) {
      if (auto it = devices.find(who.device); it != devices.end()) --it->second.large;
      --large_held;
    }
    count_down(p.devices, who.device, &Share::running);
    count_down(devices, who.device, &Share::running);
  }

  // With `m` held: a device's job no longer waits (it runs, or it is dropped).
  void release_waiting(PlaceJobs& p, const Asker& who) {
    --waiting;
    count_down(p.devices, who.device, &Share::waiting);
    count_down(devices, who.device, &Share::waiting);
  }

  // With `m` held.
  bool spawn() {
    try {
      std::thread([self = shared_from_this()] { self->loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads;
    return true;
  }

  // With `m` held: moves the devices' waiting jobs of a place to threads while
  // the place, the pool and each job's device allow. False when no thread
  // can be had.
  bool take_devices(const std::string& key, PlaceJobs& p) {
    for (auto it = p.device_waiting.begin(); it != p.device_waiting.end();) {
      if (p.running >= options.per_place || p.devices_running >= devices_per_place()) return true;
      if (running >= options.threads || devices_running >= devices_threads()) return true;
      const Asker who = it->who;
      if (!place_lets(p, p.devices[who.device], devices[who.device], who.large) || !threads_let(devices[who.device])) {
        ++it;
        continue;
      }
      if (!admit(key, p, *it)) return false;
      release_waiting(p, who);
      it = p.device_waiting.erase(it);
    }
    return true;
  }

  // With `m` held: moves waiting jobs to threads while their places and the
  // pool allow, the place that just freed a thread first, the user's jobs of
  // a place before the devices'.
  void promote(const std::string& first) {
    auto take = [&](const std::string& key, PlaceJobs& p) {
      while (!p.waiting.empty() && has_room(p)) {
        if (!admit(key, p, p.waiting.front())) return false;
        p.waiting.pop_front();
        --waiting;
      }
      return take_devices(key, p);
    };
    if (auto it = places.find(first); it != places.end() && !take(it->first, it->second)) return;
    for (auto& [key, p] : places) {
      if (running >= options.threads) return;
      if (!take(key, p)) return;
    }
  }

  void forget_if_empty(const std::string& place) {
    auto it = places.find(place);
    if (it != places.end() && it->second.running == 0 && it->second.waiting_count() == 0) places.erase(it);
  }

  void trim_memory() const {
    try {
      if (options.trim) {
        options.trim();
      } else {
        return_free_memory();
      }
    } catch (...) {
    }
  }

  void loop() {
    std::unique_lock lock(m);
    for (;;) {
      while (ready.empty() && !closed) {
        ++idle;
        const bool woken = cv.wait_for(lock, options.idle, [&] { return !ready.empty() || closed; });
        --idle;
        if (!woken) break;
      }
      if (ready.empty()) {
        --threads;
        return;
      }
      Ready r = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      guarded(r.work.job);
      r.work.job = nullptr;  // what the job holds goes before the next one starts
      if (options.stage) options.stage(JobStage::returned);
      lock.lock();
      // The job has ended before anyone hears of it: whoever has its answer
      // and asks again finds its place's share and the pool's threads free.
      --running;
      auto it = places.find(r.place);
      if (it != places.end()) {
        --it->second.running;
        if (r.work.who.is_device()) release_running(it->second, r.work.who);
      }
      // The last of a burst of large jobs: what they freed goes back.
      const bool trim = r.work.who.is_device() && r.work.who.large && large_held == 0;
      ++handing;
      if (!closed) promote(r.place);
      forget_if_empty(r.place);
      if (running == 0 && waiting == 0) idle_cv.notify_all();
      lock.unlock();
      if (r.work.answer) {
        guarded(r.work.answer);
        r.work.answer = nullptr;
      }
      if (trim) trim_memory();
      if (options.stage) options.stage(JobStage::answered);
      lock.lock();
      --handing;
    }
  }

  static void guarded(const Job& job) {
    try {
      job();
    } catch (const std::exception& e) {
      report_panic(std::string("[panic] outside work: ") + e.what());
    } catch (...) {
      report_panic("[panic] outside work: unknown exception");
    }
  }

  Start try_start(const std::string& place, Work& work) {
    std::lock_guard lock(m);
    if (closed) return Start::closed;
    PlaceJobs& p = places[place];
    if (work.who.is_device()) {
      const Start s = try_start_device(place, p, work);
      if (!taken(s)) forget_if_empty(place);
      return s;
    }
    if (has_room(p)) {
      if (admit(place, p, work)) return Start::started;
      forget_if_empty(place);
      return Start::all_busy;
    }
    if (p.running >= options.per_place) {
      if (p.waiting_count() < options.waiting_per_place) {
        p.waiting.push_back(std::move(work));
        ++waiting;
        return Start::waiting;
      }
      return Start::place_full;
    }
    forget_if_empty(place);
    return Start::all_busy;
  }

  // With `m` held. Within the device's share and the devices' share of the
  // place and the pool; waiting only behind its place (or its large jobs).
  Start try_start_device(const std::string& place, PlaceJobs& p, Work& work) {
    const Asker& who = work.who;
    auto found = [&](const std::unordered_map<std::string, Share>& counts) {
      auto it = counts.find(who.device);
      return it == counts.end() ? Share{} : it->second;
    };
    const Share device = found(devices);
    const Share mine = found(p.devices);
    if (device.running + device.waiting >= options.device_jobs) return Start::device_busy;
    const bool place_ok = place_lets(p, mine, device, who.large);
    if (place_ok && threads_let(device)) {
      if (!admit(place, p, work)) return Start::all_busy;
      if (who.large) ++large_held;
      return Start::started;
    }
    if (place_ok) return device.running >= options.device_threads ? Start::device_busy : Start::all_busy;
    if (mine.waiting >= options.device_waiting_per_place) return Start::device_busy;
    if (p.device_waiting.size() >= devices_waiting_per_place() || p.waiting_count() >= options.waiting_per_place)
      return Start::place_full;
    ++p.devices[who.device].waiting;
    ++devices[who.device].waiting;
    ++waiting;
    if (who.large) ++large_held;
    p.device_waiting.push_back(std::move(work));
    return Start::waiting;
  }

  // False when the job was dropped (closed).
  bool start(const std::string& place, Work& work) {
    std::lock_guard lock(m);
    if (closed) return false;
    PlaceJobs& p = places[place];
    if (has_room(p) && admit(place, p, work)) return true;
    p.waiting.push_back(std::move(work));
    ++waiting;
    return true;
  }

  // Moves what waits into `dropped`, and what lets go of a late result into
  // `left`, by place.
  void close(std::vector<Work>& dropped, std::unordered_map<std::string, std::vector<Job>>& left) {
    std::lock_guard lock(m);
    if (closed) return;
    closed = true;
    auto keep = [&](const std::string& place, Work& w) {
      if (w.letting_go) {
        left[place].push_back(std::move(w.job));
      } else {
        dropped.push_back(std::move(w));
      }
    };
    for (auto& [key, p] : places) {
      for (Work& w : p.waiting) keep(key, w);
      p.waiting.clear();
      for (Work& w : p.device_waiting) {
        release_waiting(p, w.who);
        if (w.who.large) --large_held;
        keep(key, w);
      }
      p.device_waiting.clear();
    }
    waiting = 0;
    for (Ready& r : ready) {
      PlaceJobs& p = places[r.place];
      --running;
      --p.running;
      if (r.work.who.is_device()) release_running(p, r.work.who);
      keep(r.place, r.work);
    }
    ready.clear();
    cv.notify_all();
  }
};

namespace {

// After close: the late results of one place are let go of on a thread of
// their own, one after the other, which may outlive the program's end.
void let_go_detached(std::vector<OutsideWork::Job> drops) {
  if (drops.empty()) return;
  auto run = [](std::vector<OutsideWork::Job>& jobs) {
    for (OutsideWork::Job& job : jobs) {
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
    }
  };
  auto held = std::make_shared<std::vector<OutsideWork::Job>>(std::move(drops));
  try {
    std::thread([held, run] { run(*held); }).detach();
  } catch (const std::system_error&) {
    run(*held);  // no thread to be had: here, as a last resort
  }
}

}  // namespace

OutsideWork::OutsideWork(Options options) : options_(options), state_(std::make_shared<State>(options)) {}

OutsideWork::~OutsideWork() { close(); }

OutsideWork::Start OutsideWork::try_start(const std::string& place, Job job, Job answer, const Asker& who) {
  State::Work work{std::move(job), std::move(answer), false, who};
  Start s = state_->try_start(place, work);
  return s;  // a refused job is destroyed here, outside the lock
}

void OutsideWork::start(const std::string& place, Job job) { start_on(state_, place, std::move(job)); }

void OutsideWork::start_on(const std::shared_ptr<State>& state, const std::string& place, Job job) {
  State::Work work{std::move(job), nullptr, false, {}};
  state->start(place, work);
}

void OutsideWork::let_go(const std::string& place, Job drop) { let_go_on(state_, place, std::move(drop)); }

void OutsideWork::let_go_on(const std::shared_ptr<State>& state, const std::string& place, Job drop) {
  State::Work work{std::move(drop), nullptr, true, {}};
  if (state->start(place, work)) return;
  std::vector<Job> alone;
  alone.push_back(std::move(work.job));
  let_go_detached(std::move(alone));
}

void OutsideWork::close() {
  std::vector<State::Work> dropped;
  std::unordered_map<std::string, std::vector<Job>> left;
  state_->close(dropped, left);
  for (auto& [place, drops] : left) let_go_detached(std::move(drops));
  // Their results' receivers learn now that nothing will come.
  dropped.clear();
}

bool OutsideWork::wait_idle(Duration limit) const {
  std::unique_lock lock(state_->m);
  return state_->idle_cv.wait_for(lock, limit, [&] { return state_->running == 0 && state_->waiting == 0; });
}

OutsideWork::Counts OutsideWork::counts() const {
  std::lock_guard lock(state_->m);
  return Counts{state_->running, state_->waiting, state_->threads};
}

std::size_t OutsideWork::load(const std::string& place) const {
  std::lock_guard lock(state_->m);
  auto it = state_->places.find(place);
  return it == state_->places.end() ? 0 : it->second.running + it->second.waiting_count();
}

std::size_t OutsideWork::device_load(const std::string& device) const {
  std::lock_guard lock(state_->m);
  auto it = state_->devices.find(device);
  return it == state_->devices.end() ? 0 : it->second.running + it->second.waiting;
}

std::string OutsideWork::refusal_text(const Place& place, Start refusal, const Asker& who) const {
  switch (refusal) {
    case Start::place_full: {
      // As many as the asker's side may have there: the devices' share, or the place's.
      const std::size_t held = who.is_device() ? state_->devices_per_place() + state_->devices_waiting_per_place()
                                               : options_.per_place + options_.waiting_per_place;
      return "「" + place.name + "」没有响应，已有 " + std::to_string(held) + " 项操作在等待它，请稍后再试";
    }
    case Start::device_busy:
      return "这台设备同时请求的操作太多，请稍后再试";
    case Start::closed:
      return "程序正在退出";
    default:
      return "同时等待外部响应的操作太多，请稍后再试";
  }
}

std::string silent_text(const Place& place, Duration waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  return "无法访问「" + place.name + "」：" + std::to_string(std::max<long long>(seconds, 1)) + " 秒内没有响应";
}

namespace {

class OutsideWorkService : public net::execution_context::service {
 public:
  using key_type = OutsideWorkService;
  static net::execution_context::id id;
  explicit OutsideWorkService(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  OutsideWork* work = nullptr;

 private:
  void shutdown() override { work = nullptr; }
};

net::execution_context::id OutsideWorkService::id;

}  // namespace

namespace detail {

void attach_outside_work(net::execution_context& ctx, OutsideWork& work) {
  net::use_service<OutsideWorkService>(ctx).work = &work;
}

OutsideWork& outside_work_of(const Executor& ex) {
  auto& ctx = net::query(ex, net::execution::context);
  if (net::has_service<OutsideWorkService>(ctx)) {
    auto& service = net::use_service<OutsideWorkService>(ctx);
    if (service.work) return *service.work;
  }
  throw std::logic_error("run_outside: the task's executor has no outside pool");
}

}  // namespace detail

}  // namespace zelto::rt
