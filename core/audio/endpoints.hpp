#pragma once
// The audio devices as the pages see them: the snapshot of every output and
// input endpoint, and the requests that change the default device, the
// volume and the mute state. Works on any ports::AudioSystem.
//
// Errors are AudioError, a zelto::Error whose text starts with its code and
// ": " ("AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除").
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/ports/audio.hpp"
#include "core/rt/clock.hpp"
#include "core/util/error.hpp"

namespace zelto::audio {

class AudioError : public Error {
 public:
  using Error::Error;
};

// The revision counter of the program: every snapshot takes its value and
// increments it, so no two snapshots of a run share a revision.
inline std::atomic<std::uint64_t> AUDIO_REVISION{0};

// What snapshots and requests run on.
struct AudioEnv {
  ports::AudioSystem& system;
  std::atomic<std::uint64_t>& revision;
  const rt::WallClock& clock;
};

// A command's one connection, opened on first use. Its failure is the
// AudioError "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：…".
class LazyConnection {
 public:
  explicit LazyConnection(ports::AudioSystem& system) : system_(system) {}
  ports::AudioConnection& get();

 private:
  ports::AudioSystem& system_;
  std::unique_ptr<ports::AudioConnection> conn_;
};

// The text of a failed connection, listing or subscription.
std::string failure_text(const ports::AudioFailure& failure);

// The virtual-device test on the endpoint's name and description.
bool is_virtual(std::string_view name, std::string_view description);
// A master scalar as a percentage: clamped to 0..1, times 100, rounded with
// halves away from zero.
std::uint32_t volume_percent(double scalar);

// The snapshot of every output, then every input endpoint (keys sorted).
json::Value audio_snapshot(const AudioEnv& env);
json::Value audio_snapshot(const AudioEnv& env, LazyConnection& conn);

// The flow of the endpoint with that id, else "AUDIO_DEVICE_NOT_FOUND: …".
ports::AudioFlow find_endpoint(LazyConnection& conn, const std::string& id);
// The range is checked before the device is looked up.
void set_endpoint_volume(LazyConnection& conn, const std::string& id, std::int64_t percent);
void set_endpoint_mute(LazyConnection& conn, const std::string& id, bool muted);

// Applies an `audio_set` request and answers the fresh snapshot.
json::Value audio_set(const AudioEnv& env, const json::Value& request);

}  // namespace zelto::audio
