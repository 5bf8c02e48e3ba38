/*
 * Turns libpulse's asynchronous API into blocking calls. Session owns one pa_mainloop and context
 * and runs the loop on the calling thread until an operation ends, its deadline passes or the
 * context fails. PulseAudio::connect makes a PulseConnection whose deadline is limit_ from now,
 * and each of its calls sends one request (two for a volume or mute set). It copies what the
 * callbacks report into Seen records and throws AudioFailure, tagged with the step, on any error.
 * watch keeps a Session of its own with a subscription and runs its loop with no deadline until a
 * stop is requested or the connection is lost.
 */
#include "platform/linux/pulse_audio.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>

namespace zelto::platform::linux_desktop {

using ports::AudioConnection;
using ports::AudioEndpoint;
using ports::AudioFailure;
using ports::AudioFlow;
using ports::AudioRole;
using ports::AudioSystem;
using ports::EndpointState;
using ports::EndpointVolume;
using ports::WatchStop;

namespace {

using Clock = std::chrono::steady_clock;
using Step = AudioFailure::Step;

// "Connection refused (6)": the server's own text and its number.
std::string error_detail(int err) { return std::string(pa_strerror(err)) + " (" + std::to_string(err) + ")"; }

// One connection: a main loop of its own, run on the calling thread.
class Session {
 public:
  // Connects within `deadline`; throws AudioFailure(connect).
  Session(const std::optional<std::string>& server, Clock::time_point deadline) : deadline_(deadline) {
    loop_.reset(pa_mainloop_new());
    if (!loop_) throw AudioFailure(Step::connect, error_detail(PA_ERR_INTERNAL));
    context_.reset(pa_context_new(pa_mainloop_get_api(loop()), "Zelto"));
    if (!context_) throw AudioFailure(Step::connect, error_detail(PA_ERR_INTERNAL));
    // NOAUTOSPAWN keeps the connect from starting a server when none runs; a null server lets
    // libpulse choose one.
    if (pa_context_connect(context(), server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      throw AudioFailure(Step::connect, error_detail(pa_context_errno(context())));
    // The context passes through intermediate states before READY. A state that is no longer good
    // fails with the context's error, and the deadline fails with a time-out.
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context());
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) throw AudioFailure(Step::connect, error_detail(failure_code()));
      if (Clock::now() >= deadline_) throw AudioFailure(Step::connect, error_detail(PA_ERR_TIMEOUT));
      if (!iterate(deadline_)) throw AudioFailure(Step::connect, error_detail(PA_ERR_INTERNAL));
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pa_context* context() const { return context_.get(); }
  pa_mainloop* loop() const { return loop_.get(); }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  bool ready() const { return pa_context_get_state(context()) == PA_CONTEXT_READY; }

  // The context's error, never 0 once something failed.
  int failure_code() const {
    const int err = pa_context_errno(context());
    return err == PA_OK ? PA_ERR_UNKNOWN : err;
  }

  // One pass of the loop: waits for events until `deadline` (none: as long as
  // it takes, or until woken), then dispatches them. False when the loop failed.
  bool iterate(std::optional<Clock::time_point> deadline) {
    // -1 tells pa_mainloop_prepare to wait without limit. A past deadline clamps to 0, so the poll
    // returns at once, and far deadlines cap at INT_MAX microseconds, about 35.8 minutes.
    int timeout_us = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count();
      timeout_us = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (pa_mainloop_prepare(loop(), timeout_us) < 0) return false;
    if (pa_mainloop_poll(loop()) < 0) return false;
    return pa_mainloop_dispatch(loop()) >= 0;
  }

  // Runs the operation to its end; 0, or the error code (a time-out included).
  int finish(pa_operation* op) {
    if (!op) return failure_code();
    int err = 0;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!ready()) {
        err = failure_code();
        break;
      }
      if (deadline_ && Clock::now() >= *deadline_) {
        pa_operation_cancel(op);
        err = PA_ERR_TIMEOUT;
        break;
      }
      if (!iterate(deadline_)) {
        err = PA_ERR_INTERNAL;
        break;
      }
    }
    // An operation that ends cancelled without a break above failed on the context's side, so its
    // error is taken from the context.
    if (err == 0 && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) err = failure_code();
    pa_operation_unref(op);
    return err;
  }

 private:
  struct FreeLoop {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
  };
  struct EndContext {
    void operator()(pa_context* context) const {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
  };
  // Members, so a constructor that fails half-way still frees what it made;
  // the context goes before the loop it runs on.
  std::unique_ptr<pa_mainloop, FreeLoop> loop_;
  // Declared after loop_, so it is destroyed first.
  std::unique_ptr<pa_context, EndContext> context_;
  // nullopt makes finish wait as long as the operation runs, which watch needs once subscribed.
  std::optional<Clock::time_point> deadline_;
};

// The answer of a success-or-failure request.
struct Success {
  Session* session;
  int error = 0;
  static void callback(pa_context*, int success, void* userdata) {
    auto* self = static_cast<Success*>(userdata);
    if (!success) self->error = self->session->failure_code();
  }
};

// What this program reads of a sink or source, copied out of the callback.
struct Seen {
  std::uint32_t index = PA_INVALID_INDEX;
  bool monitor = false;
  pa_cvolume volume{};
  AudioEndpoint endpoint;
};

// Only sources have monitor_of_sink. The volume is the loudest channel over PA_VOLUME_NORM, so a
// stereo sink at 65536 and 32768 gives 1.0. An invalid cvolume leaves ep.volume unset.
template <class Info>
Seen seen_of(const Info& info) {
  Seen seen;
  seen.index = info.index;
  if constexpr (std::is_same_v<Info, pa_source_info>) seen.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  seen.volume = info.volume;
  AudioEndpoint& ep = seen.endpoint;
  ep.id = info.name ? info.name : "";
  ep.name = info.description ? info.description : "";
  if (info.active_port) {
    if (info.active_port->description) ep.description = info.active_port->description;
    if (info.active_port->available == PA_PORT_AVAILABLE_NO) ep.state = EndpointState::unplugged;
  }
  if (pa_cvolume_valid(&info.volume))
    ep.volume = EndpointVolume{static_cast<double>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM, info.mute != 0,
                               info.volume.channels};
  return seen;
}

// Collects the answers of a listing or a lookup.
template <class Info>
struct Listing {
  explicit Listing(Session* s) : session(s) {}
  Session* session;
  std::vector<Seen> found;
  int error = 0;

  // eol greater than 0 is the end marker, and a null info adds nothing; records then arrive one
  // per call.
  static void callback(pa_context*, const Info* info, int eol, void* userdata) {
    auto* self = static_cast<Listing*>(userdata);
    if (eol < 0) {
      // A lookup by name of an unknown entity ends here too.
      self->error = self->session->failure_code();
      return;
    }
    if (eol > 0 || !info) return;
    self->found.push_back(seen_of(*info));
  }
};

class PulseConnection final : public AudioConnection {
 public:
  PulseConnection(const std::optional<std::string>& server, Clock::time_point deadline) : session_(server, deadline) {}

  std::vector<AudioEndpoint> endpoints(AudioFlow flow) override {
    return flow == AudioFlow::render ? list<pa_sink_info>(pa_context_get_sink_info_list)
                                     : list<pa_source_info>(pa_context_get_source_info_list);
  }

  // PulseAudio has one default sink and one default source, no per-role
  // defaults: the one default is the console default, and no device holds the
  // multimedia or communications role (the pages would show the one default
  // three times over).
  std::optional<std::string> default_endpoint(AudioFlow flow, AudioRole role) override {
    // Only the console role is asked about, so other roles return nothing without talking to the
    // server.
    if (role != AudioRole::console) return std::nullopt;
    struct Answer {
      AudioFlow flow;
      std::optional<std::string> name;
      static void callback(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Answer*>(userdata);
        if (!info) return;
        const char* name = self->flow == AudioFlow::render ? info->default_sink_name : info->default_source_name;
        // An empty default name counts as none. A failed request also returns nothing rather than
        // throwing.
        if (name && *name) self->name = name;
      }
    } answer{flow, std::nullopt};
    if (session_.finish(pa_context_get_server_info(session_.context(), &Answer::callback, &answer)) != 0)
      return std::nullopt;
    return answer.name;
  }

  // Sinks are tried first, so a name known as a sink is reported as render even if a source had
  // the same name.
  std::optional<AudioFlow> find(const std::string& id) override {
    if (lookup<pa_sink_info>(pa_context_get_sink_info_by_name, id)) return AudioFlow::render;
    if (lookup<pa_source_info>(pa_context_get_source_info_by_name, id)) return AudioFlow::capture;
    return std::nullopt;
  }

  // The role is ignored: the one default covers every role.
  void set_default(AudioFlow flow, const std::string& id, AudioRole) override {
    Success s{&session_};
    pa_operation* op = flow == AudioFlow::render
                           ? pa_context_set_default_sink(session_.context(), id.c_str(), &Success::callback, &s)
                           : pa_context_set_default_source(session_.context(), id.c_str(), &Success::callback, &s);
    check(Step::set_default, session_.finish(op), s);
  }

  // Clamps to [0, 1] before scaling, so 0.5 gives lround(32768.0) = 32768. pa_cvolume_scale sets
  // the loudest channel to that and keeps the ratios, turning 65536/32768 into 32768/16384. The
  // volume is read fresh by name just before the set.
  void set_volume(AudioFlow flow, const std::string& id, double scalar) override {
    const pa_volume_t target =
        static_cast<pa_volume_t>(std::lround(std::clamp(scalar, 0.0, 1.0) * static_cast<double>(PA_VOLUME_NORM)));
    Success s{&session_};
    pa_operation* op = nullptr;
    if (flow == AudioFlow::render) {
      auto info = target_of<pa_sink_info>(pa_context_get_sink_info_by_name, id, Step::set_volume);
      pa_cvolume volume = info.volume;
      pa_cvolume_scale(&volume, target);
      op = pa_context_set_sink_volume_by_index(session_.context(), info.index, &volume, &Success::callback, &s);
    } else {
      auto info = target_of<pa_source_info>(pa_context_get_source_info_by_name, id, Step::set_volume);
      pa_cvolume volume = info.volume;
      pa_cvolume_scale(&volume, target);
      op = pa_context_set_source_volume_by_index(session_.context(), info.index, &volume, &Success::callback, &s);
    }
    check(Step::set_volume, session_.finish(op), s);
  }

  // The index comes from an exact-name lookup, so the mute acts on the endpoint found now, not on
  // a remembered index.
  void set_mute(AudioFlow flow, const std::string& id, bool muted) override {
    Success s{&session_};
    pa_operation* op = nullptr;
    if (flow == AudioFlow::render) {
      auto info = target_of<pa_sink_info>(pa_context_get_sink_info_by_name, id, Step::set_mute);
      op = pa_context_set_sink_mute_by_index(session_.context(), info.index, muted, &Success::callback, &s);
    } else {
      auto info = target_of<pa_source_info>(pa_context_get_source_info_by_name, id, Step::set_mute);
      op = pa_context_set_source_mute_by_index(session_.context(), info.index, muted, &Success::callback, &s);
    }
    check(Step::set_mute, session_.finish(op), s);
  }

 private:
  template <class Info>
  using ListFn = pa_operation* (*)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*);
  template <class Info>
  using ByNameFn = pa_operation* (*)(pa_context*, const char*, void (*)(pa_context*, const Info*, int, void*), void*);

  // An error from running the operation (time-out, lost context) takes precedence over the
  // server's answer in s.
  static void check(Step step, int err, const Success& s) {
    if (err == 0) err = s.error;
    if (err != 0) throw AudioFailure(step, error_detail(err));
  }

  // The sort is stable by index, which gives the server's index order whatever order the replies
  // came in. Monitor sources are dropped only after sorting.
  template <class Info>
  std::vector<AudioEndpoint> list(ListFn<Info> fn) {
    Listing<Info> listing(&session_);
    int err = session_.finish(fn(session_.context(), &Listing<Info>::callback, &listing));
    if (err == 0) err = listing.error;
    if (err != 0) throw AudioFailure(Step::list, error_detail(err));
    std::stable_sort(listing.found.begin(), listing.found.end(),
                     [](const Seen& a, const Seen& b) { return a.index < b.index; });
    std::vector<AudioEndpoint> out;
    for (Seen& seen : listing.found)
      if (!seen.monitor) out.push_back(std::move(seen.endpoint));
    return out;
  }

  // The endpoint whose name is exactly `id` (the server also resolves
  // indexes and "@DEFAULT_SINK@"-style names, which are no endpoint ids).
  template <class Info>
  std::optional<Seen> lookup(ByNameFn<Info> fn, const std::string& id) {
    Listing<Info> listing(&session_);
    const int err = session_.finish(fn(session_.context(), id.c_str(), &Listing<Info>::callback, &listing));
    if (err != 0 || listing.error != 0 || listing.found.empty()) return std::nullopt;
    Seen& seen = listing.found.front();
    if (seen.monitor || seen.endpoint.id != id) return std::nullopt;
    return std::move(seen);
  }
  // The endpoint a set works on; one gone since it was found fails that set.
  template <class Info>
  Seen target_of(ByNameFn<Info> fn, const std::string& id, Step step) {
    std::optional<Seen> seen = lookup(fn, id);
    if (!seen) throw AudioFailure(step, error_detail(PA_ERR_NOENTITY));
    return std::move(*seen);
  }

  Session session_;
};

// Holds only settings. Every connect and watch opens a new Session, so no connection is shared
// between calls.
class PulseAudio final : public AudioSystem {
 public:
  PulseAudio(std::chrono::milliseconds limit, std::optional<std::string> server)
      : limit_(limit), server_(std::move(server)) {}

  std::string platform_name() const override { return "linux"; }
  std::string backend_name() const override { return "pulse"; }

  std::unique_ptr<AudioConnection> connect() override {
    return std::make_unique<PulseConnection>(server_, Clock::now() + limit_);
  }

  // Connect and subscribe failures throw. Afterwards it returns the error text when the connection
  // is lost, or nothing when stopped. on_change runs on this thread, inside iterate, once for each
  // event.
  std::optional<std::string> watch(const std::function<void()>& on_change, const std::function<void()>& on_ready,
                                   WatchStop& stop) override {
    Session session(server_, Clock::now() + limit_);
    struct Changes {
      const std::function<void()>* on_change;
      static void callback(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
        (*static_cast<Changes*>(userdata)->on_change)();
      }
    } changes{&on_change};
    // The callback is set before subscribing, so no event that follows the subscription is missed.
    pa_context_set_subscribe_callback(session.context(), &Changes::callback, &changes);
    Success s{&session};
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
    int err = session.finish(pa_context_subscribe(session.context(), mask, &Success::callback, &s));
    if (err == 0) err = s.error;
    if (err != 0) throw AudioFailure(Step::subscribe, error_detail(err));

    // From here on the subscription lasts until a stop or the server goes away.
    session.set_deadline(std::nullopt);
    // Called only after the server confirmed the subscription, so changes from here on reach
    // on_change.
    on_ready();
    pa_mainloop* loop = session.loop();
    // pa_mainloop_wakeup breaks a poll with no deadline, so a stop request is seen without waiting
    // for an event.
    stop.set_waker([loop] { pa_mainloop_wakeup(loop); });
    std::optional<std::string> lost;
    while (!stop.requested()) {
      if (!session.ready()) {
        lost = error_detail(session.failure_code());
        break;
      }
      if (!session.iterate(std::nullopt)) {
        lost = error_detail(PA_ERR_INTERNAL);
        break;
      }
    }
    // The waker is cleared before the session and its loop are destroyed at return. The subscribe
    // callback is detached too, as its userdata lives in this frame.
    stop.set_waker({});
    pa_context_set_subscribe_callback(session.context(), nullptr, nullptr);
    return lost;
  }

 private:
  std::chrono::milliseconds limit_;
  std::optional<std::string> server_;
};

}  // namespace

// Only stores the limit and server; no connection is made until connect or watch is called.
std::shared_ptr<AudioSystem> make_pulse_audio(std::chrono::milliseconds command_limit,
                                              std::optional<std::string> server) {
  return std::make_shared<PulseAudio>(command_limit, std::move(server));
}

}  // namespace zelto::platform::linux_desktop
