#pragma once
// The audio commands and their watchers: `audio_status` answers the snapshot
// and, on its first call, starts the two watcher threads; `audio_set` applies
// a request, emits the fresh snapshot as `audioState` and answers it. Both run
// on the caller's thread (the outside pool, never the UI thread) and throw
// audio::AudioError with the text the page shows.
//
// Threads: "zelto-audio-events" follows the sound system's changes and, when
// the server goes away, connects again every reconnect period; it writes one
// line per outage and sends one wake-up once the server is back.
// "zelto-audio-state" coalesces the wake-ups and emits a fresh `audioState`.
// Linux keeps 15 bytes of a thread name: "zelto-audio-eve", "zelto-audio-sta".
// The program keeps them for the whole run; the destructor (tests) stops both.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/audio/endpoints.hpp"
#include "core/audio/timings.hpp"
#include "core/audio/watchers.hpp"
#include "core/json/reader.hpp"
#include "core/ports/audio.hpp"
#include "core/rt/clock.hpp"

namespace zelto::app {

struct App;

struct AudioHostOptions {
  audio::AudioTimings timings;
  // The program's process-wide counter unless a test brings its own.
  std::atomic<std::uint64_t>* revision = &audio::AUDIO_REVISION;
  rt::Clocks clocks;
  // "[audio] …" lines; the standard error stream when empty (never the log file).
  audio::LineFn stderr_line;
};

class AudioHost {
 public:
  using EmitFn = std::function<void(const json::Value& snapshot)>;  // `audioState` to every window

  AudioHost(std::shared_ptr<ports::AudioSystem> system, EmitFn emit, AudioHostOptions options = {});
  ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  json::Value audio_status();
  json::Value audio_set(const json::Value& request);

  // Starts both watcher threads; only the first call does anything.
  void start_audio_watchers();

 private:
  audio::AudioEnv env() const { return {*system_, *options_.revision, *options_.clocks.wall}; }
  void line(std::string_view text) const;

  std::shared_ptr<ports::AudioSystem> system_;
  EmitFn emit_;
  AudioHostOptions options_;
  std::once_flag started_;
  audio::WakeChannel wakes_;
  ports::WatchStop stop_;
  std::thread events_;
  std::thread state_;
};

// Registers audio_status and audio_set on app.audio, which must be set.
void register_audio_commands(App& app);

}  // namespace zelto::app
