/*
 * An in-memory AudioSystem for tests, which scripts endpoints, defaults, failures and change
 * events under one mutex. Each Connection call takes the system's lock and appends a text line to
 * the call log. It then throws if a failure is scripted for that step, and otherwise reads or
 * changes the shared entries and defaults, so every connection sees the same state. watch blocks
 * its caller until a stop or a drop, waiting on the condition variable that notify, drop_watches
 * and the stop waker signal and that wait_watching sleeps on. connect uses shared_from_this, so
 * the system must already be owned by a std::shared_ptr when it is called.
 */
#include "platform/fake/audio.hpp"

#include <algorithm>
#include <sstream>

namespace zelto::platform::fake {

using ports::AudioConnection;
using ports::AudioEndpoint;
using ports::AudioFailure;
using ports::AudioFlow;
using ports::AudioRole;
using ports::WatchStop;
using ports::role_name;

namespace {

// Any flow other than render prints as "capture"; these words are the ones the call log uses.
const char* flow_name(AudioFlow flow) { return flow == AudioFlow::render ? "render" : "capture"; }

}  // namespace

// A connection keeps no state of its own: it holds the system through a shared_ptr, which keeps
// the system alive for as long as the connection lives.
class FakeAudioSystem::Connection final : public AudioConnection {
 public:
  explicit Connection(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {}

  std::vector<AudioEndpoint> endpoints(AudioFlow flow) override {
    std::lock_guard lock(system_->mutex_);
    // The call is logged before the failure check, so a call that throws still shows in calls().
    system_->record(std::string("endpoints ") + flow_name(flow));
    if (system_->failures_.list) throw AudioFailure(AudioFailure::Step::list, *system_->failures_.list);
    std::vector<AudioEndpoint> out;
    // The list keeps the order of add calls, and remove keeps the order of the others.
    for (const Entry& e : system_->entries_)
      if (e.flow == flow) out.push_back(e.endpoint);
    return out;
  }

  std::optional<std::string> default_endpoint(AudioFlow flow, AudioRole role) override {
    std::lock_guard lock(system_->mutex_);
    system_->record(std::string("default ") + flow_name(flow) + " " + role_name(role));
    // The stored id is answered as it stands: remove does not touch defaults_, so a removed
    // endpoint can still be named here.
    auto it = system_->defaults_.find({flow, role});
    if (it == system_->defaults_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<AudioFlow> find(const std::string& id) override {
    std::lock_guard lock(system_->mutex_);
    system_->record("find " + id);
    Entry* e = system_->find_entry(id);
    if (!e) return std::nullopt;
    return e->flow;
  }

  void set_default(AudioFlow flow, const std::string& id, AudioRole role) override {
    std::lock_guard lock(system_->mutex_);
    system_->record(std::string("set_default ") + flow_name(flow) + " " + id + " " + role_name(role));
    Failures& f = system_->failures_;
    // The pass count is only used while a failure text is set. With set_default_after = 2, the
    // first two calls bring it to 0 and go on, and the third throws. A pass is used up before the
    // id is looked up, so a call for an unknown id also counts.
    if (f.set_default) {
      if (f.set_default_after == 0) throw AudioFailure(AudioFailure::Step::set_default, *f.set_default);
      --f.set_default_after;
    }
    Entry* e = system_->find_entry(id);
    // The id must belong to the flow asked for: a capture endpoint's id given for render fails.
    if (!e || e->flow != flow) throw AudioFailure(AudioFailure::Step::set_default, "no such endpoint");
    system_->defaults_[{flow, role}] = id;
  }

  void set_volume(AudioFlow flow, const std::string& id, double scalar) override {
    std::lock_guard lock(system_->mutex_);
    std::ostringstream call;
    // The stream's default formatting prints 0.3 as "0.3", which is the form the log examples
    // show.
    call << "set_volume " << flow_name(flow) << " " << id << " " << scalar;
    system_->record(call.str());
    if (system_->failures_.set_volume)
      throw AudioFailure(AudioFailure::Step::set_volume, *system_->failures_.set_volume);
    Entry* e = system_->find_entry(id);
    if (!e || e->flow != flow) throw AudioFailure(AudioFailure::Step::set_volume, "no such endpoint");
    // An endpoint added without a volume part cannot be set or muted.
    if (!e->endpoint.volume) throw AudioFailure(AudioFailure::Step::set_volume, "no volume control");
    e->endpoint.volume->scalar = scalar;
  }

  void set_mute(AudioFlow flow, const std::string& id, bool muted) override {
    std::lock_guard lock(system_->mutex_);
    system_->record(std::string("set_mute ") + flow_name(flow) + " " + id + (muted ? " true" : " false"));
    if (system_->failures_.set_mute) throw AudioFailure(AudioFailure::Step::set_mute, *system_->failures_.set_mute);
    Entry* e = system_->find_entry(id);
    if (!e || e->flow != flow) throw AudioFailure(AudioFailure::Step::set_mute, "no such endpoint");
    if (!e->endpoint.volume) throw AudioFailure(AudioFailure::Step::set_mute, "no volume control");
    e->endpoint.volume->muted = muted;
  }

 private:
  std::shared_ptr<FakeAudioSystem> system_;
};

void FakeAudioSystem::record(std::string call) { calls_.push_back(std::move(call)); }

// A linear search that returns the first match; the caller must hold mutex_. The pointer is good
// only until entries_ changes, because push_back may reallocate.
FakeAudioSystem::Entry* FakeAudioSystem::find_entry(const std::string& id) {
  for (Entry& e : entries_)
    if (e.endpoint.id == id) return &e;
  return nullptr;
}

void FakeAudioSystem::add(AudioFlow flow, AudioEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  entries_.push_back({flow, std::move(endpoint)});
}

void FakeAudioSystem::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Every entry with this id is dropped, whatever its flow.
  std::erase_if(entries_, [&](const Entry& e) { return e.endpoint.id == id; });
}

std::optional<AudioEndpoint> FakeAudioSystem::endpoint(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_)
    if (e.endpoint.id == id) return e.endpoint;
  return std::nullopt;
}

void FakeAudioSystem::set_default_for(AudioFlow flow, AudioRole role, std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  // The id is not checked against the entries, so a test can name an endpoint that does not exist.
  if (id)
    defaults_[{flow, role}] = *id;
  else
    defaults_.erase({flow, role});
}

std::optional<std::string> FakeAudioSystem::default_for(AudioFlow flow, AudioRole role) const {
  std::lock_guard lock(mutex_);
  auto it = defaults_.find({flow, role});
  if (it == defaults_.end()) return std::nullopt;
  return it->second;
}

void FakeAudioSystem::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

void FakeAudioSystem::notify() {
  std::lock_guard lock(mutex_);
  // Each watch compares this counter with the value it read on starting, so a notify before a
  // watch subscribes never reaches that watch.
  ++notifications_;
  cv_.notify_all();
}

void FakeAudioSystem::drop_watches(const std::string& reason) {
  std::lock_guard lock(mutex_);
  // The reason is overwritten by each drop; every watch that wakes returns the latest one.
  ++drops_;
  drop_reason_ = reason;
  cv_.notify_all();
}

std::size_t FakeAudioSystem::watching() const {
  std::lock_guard lock(mutex_);
  return watching_;
}

bool FakeAudioSystem::wait_watching(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return watching_ >= n; });
}

std::vector<std::string> FakeAudioSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeAudioSystem::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::string FakeAudioSystem::platform_name() const { return platform; }
std::string FakeAudioSystem::backend_name() const { return backend; }

std::unique_ptr<AudioConnection> FakeAudioSystem::connect() {
  std::lock_guard lock(mutex_);
  record("connect");
  if (failures_.connect) throw AudioFailure(AudioFailure::Step::connect, *failures_.connect);
  // std::make_shared or a shared_ptr must own the system first, or shared_from_this throws
  // std::bad_weak_ptr.
  return std::make_unique<Connection>(shared_from_this());
}

std::optional<std::string> FakeAudioSystem::watch(const std::function<void()>& on_change,
                                                  const std::function<void()>& on_ready, WatchStop& stop) {
  // Counters read at subscription: only notifications and drops after this point wake the loop.
  std::uint64_t seen = 0, drops = 0;
  {
    std::lock_guard lock(mutex_);
    record("watch");
    // A scripted failure throws before watching_ changes, so wait_watching does not count a watch
    // that failed.
    if (failures_.connect) throw AudioFailure(AudioFailure::Step::connect, *failures_.connect);
    if (failures_.subscribe) throw AudioFailure(AudioFailure::Step::subscribe, *failures_.subscribe);
    seen = notifications_;
    drops = drops_;
  }
  // Set under our own lock, so a stop between the check and the wait is not lost.
  auto stopped = std::make_shared<bool>(false);
  stop.set_waker([this, stopped] {
    std::lock_guard lock(mutex_);
    *stopped = true;
    cv_.notify_all();
  });
  {
    std::lock_guard lock(mutex_);
    // Counted and announced before on_ready, so a test blocked in wait_watching wakes once the
    // subscription stands.
    ++watching_;
    cv_.notify_all();
  }
  on_ready();
  std::optional<std::string> result;
  while (true) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return notifications_ > seen || drops_ > drops || *stopped; });
    // A stop wins over pending notifications or a pending drop, and then watch returns no reason.
    if (*stopped) break;
    if (drops_ > drops) {
      result = drop_reason_;
      break;
    }
    // Notifications are handled in batches: three notify calls while on_change runs give n = 3 and
    // three more on_change calls. These calls run with the lock released, so on_change may call
    // back into the system.
    const std::uint64_t n = notifications_ - seen;
    seen = notifications_;
    lock.unlock();
    for (std::uint64_t i = 0; i < n; ++i) on_change();
  }
  {
    std::lock_guard lock(mutex_);
    --watching_;
  }
  // The waker is cleared before returning, so a later stop no longer reaches this finished watch.
  stop.set_waker({});
  return result;
}

}  // namespace zelto::platform::fake
