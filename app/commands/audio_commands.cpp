#include "app/commands/audio_commands.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "app/app.hpp"
#include "core/program/process.hpp"
#include "core/rt/outside_places.hpp"
#include "platform/linux/pulse_audio.hpp"

namespace zelto::app {

namespace {

// Linux keeps the first 15 bytes of a thread's name. Named by the starter, so
// the name stands once the start returns.
void name_thread(std::thread& thread, const std::string& name) {
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

AudioHost::AudioHost(std::shared_ptr<ports::AudioSystem> system, EmitFn emit, AudioHostOptions options)
    : system_(std::move(system)), emit_(std::move(emit)), options_(std::move(options)) {}

AudioHost::~AudioHost() {
  stop_.request();
  wakes_.close();
  if (events_.joinable()) events_.join();
  if (state_.joinable()) state_.join();
}

void AudioHost::line(std::string_view text) const {
  if (options_.stderr_line)
    options_.stderr_line(text);
  else
    program::stderr_line(text);
}

json::Value AudioHost::audio_status() {
  start_audio_watchers();
  return audio::audio_snapshot(env());
}

json::Value AudioHost::audio_set(const json::Value& request) {
  json::Value snapshot = audio::audio_set(env(), request);
  emit_(snapshot);
  return snapshot;
}

void AudioHost::start_audio_watchers() {
  std::call_once(started_, [this] {
    try {
      events_ = std::thread([this] {
        audio::audio_events_worker(*system_, wakes_, options_.timings, stop_,
                                   [this](std::string_view text) { line(text); });
      });
      name_thread(events_, "zelto-audio-events");
    } catch (const std::exception& e) {
      line(std::string("[audio] cannot start endpoint notification thread: ") + e.what());
      return;
    }
    try {
      state_ = std::thread([this] {
        audio::audio_state_worker(
            wakes_, *options_.clocks.steady, options_.timings, [this] { return audio::audio_snapshot(env()); },
            emit_, [this](std::string_view text) { line(text); });
      });
      name_thread(state_, "zelto-audio-state");
    } catch (const std::exception& e) {
      line(std::string("[audio] cannot start endpoint state worker: ") + e.what());
    }
  });
}

void register_audio_commands(App& app) {
  const AppLink link(app);
  if (!app.audio) {
    AudioHostOptions options;
    // The watchers emit from their own threads: through the link.
    app.audio = std::make_shared<AudioHost>(
        platform::linux_desktop::make_pulse_audio(options.timings.command_limit),
        [link](const json::Value& snapshot) { link.run([&](App& a) { a.emit("audioState", snapshot); }); }, options);
  }
  ipc::Dispatcher& d = *app.dispatcher;
  // The sound server answers within the host's own time limit, or not at all.
  // The jobs hold the host, whose end needs neither App nor the runtime.
  std::shared_ptr<AudioHost> audio = app.audio;
  d.outside("audio_status", rt::places::sound(), [audio] { return audio->audio_status(); });
  d.outside("audio_set", rt::places::sound(), [audio](const json::Value& request) { return audio->audio_set(request); });
}

}  // namespace zelto::app
