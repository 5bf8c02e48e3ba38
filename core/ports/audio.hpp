#pragma once
// The PC's audio endpoints as the core uses them: outputs (render) and inputs
// (capture) with their raw facts, the default endpoint per role, setting the
// default, the volume and the mute state, and a watch that reports every
// change. platform/linux/pulse_audio.hpp implements this on libpulse
// (PulseAudio, and PipeWire's pulse server), platform/fake/ in memory.
//
// Threads: an AudioSystem may be used from any thread. A connection serves the
// thread that opened it; each command opens its own and drops it when done.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto::ports {

enum class AudioFlow { render, capture };
enum class AudioRole { console, multimedia, communications };
enum class EndpointState { active, disabled, unplugged, not_present };

// "console", "multimedia", "communications": the role as the pages name it.
inline const char* role_name(AudioRole role) {
  switch (role) {
    case AudioRole::console: return "console";
    case AudioRole::multimedia: return "multimedia";
    case AudioRole::communications: return "communications";
  }
  return "";
}

struct EndpointVolume {
  double scalar = 0;  // master volume, 1.0 full; as the system reports it (may lie outside 0..1)
  bool muted = false;
  unsigned channels = 0;
};

struct AudioEndpoint {
  std::string id;
  std::string name;         // the friendly name as the system has it; may be empty or blank
  std::string description;  // may be empty
  EndpointState state = EndpointState::active;
  std::optional<EndpointVolume> volume;  // none: the endpoint's volume control could not be reached
};

// A failed audio call: the step that failed and the system's description of
// the failure ("Connection refused (6)").
class AudioFailure : public std::runtime_error {
 public:
  enum class Step { connect, list, subscribe, set_default, set_volume, set_mute };
  AudioFailure(Step step, const std::string& detail) : std::runtime_error(detail), step_(step) {}
  Step step() const { return step_; }
  std::string detail() const { return what(); }

 private:
  Step step_;
};

// One command's connection to the sound system.
class AudioConnection {
 public:
  virtual ~AudioConnection() = default;
  // The endpoints of a flow in every state, in the system's order.
  // Throws AudioFailure(list).
  virtual std::vector<AudioEndpoint> endpoints(AudioFlow flow) = 0;
  // The id of the default endpoint of the flow for that role; none when there
  // is none or it cannot be read. A system with a single default per flow
  // reports it for the console role only.
  virtual std::optional<std::string> default_endpoint(AudioFlow flow, AudioRole role) = 0;
  // The flow of the endpoint with exactly this id; none when no endpoint has
  // it or the lookup failed.
  virtual std::optional<AudioFlow> find(const std::string& id) = 0;
  // Each throws AudioFailure of its own step.
  virtual void set_default(AudioFlow flow, const std::string& id, AudioRole role) = 0;
  virtual void set_volume(AudioFlow flow, const std::string& id, double scalar) = 0;
  virtual void set_mute(AudioFlow flow, const std::string& id, bool muted) = 0;
};

// Asks a watch (and whoever waits on it) to end. Any thread.
class WatchStop {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    // Under the lock, so a watch that clears its waker never sees it run later.
    if (waker_) waker_();
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Sleeps for `span` unless a stop comes first; true when stopped.
  bool wait_for(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, span, [this] { return requested_; });
  }
  // What request() calls to wake a blocked watch; runs at once when a stop
  // was already requested. An empty function clears it. Must not block.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
    if (requested_ && waker_) waker_();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  std::function<void()> waker_;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // What the snapshot names as its `platform` and `backend`.
  virtual std::string platform_name() const = 0;
  virtual std::string backend_name() const = 0;
  // Opens a connection. Throws AudioFailure(connect), also when the system
  // does not answer within its time limit.
  virtual std::unique_ptr<AudioConnection> connect() = 0;
  // Follows changes on the calling thread: connects, subscribes, calls
  // on_ready once the subscription holds and then on_change for every change,
  // until `stop` is requested (returns none) or the connection is lost
  // (returns the reason). Throws AudioFailure(connect or subscribe) when the
  // subscription could not be made.
  virtual std::optional<std::string> watch(const std::function<void()>& on_change,
                                           const std::function<void()>& on_ready, WatchStop& stop) = 0;
};

}  // namespace zelto::ports
