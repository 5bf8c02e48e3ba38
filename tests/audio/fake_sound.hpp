#pragma once
// A fake sound system with a small, known set of endpoints, and helpers to
// read snapshots.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/endpoints.hpp"
#include "core/json/reader.hpp"
#include "core/rt/clock.hpp"
#include "platform/fake/audio.hpp"

namespace zelto::test {

using ports::AudioEndpoint;
using ports::AudioFlow;
using ports::AudioRole;
using ports::EndpointVolume;

inline AudioEndpoint endpoint(std::string id, std::string name, std::string description = "",
                              std::optional<EndpointVolume> volume = EndpointVolume{0.5, false, 2}) {
  AudioEndpoint ep;
  ep.id = std::move(id);
  ep.name = std::move(name);
  ep.description = std::move(description);
  ep.volume = volume;
  return ep;
}

// Outputs "spk" (Speakers, default for every role) and "cable" (CABLE Input);
// inputs "mic" (default for every role) and "line".
struct FakeSound {
  FakeSound() {
    sound->add(AudioFlow::render, endpoint("spk", "Speakers", "Realtek High Definition Audio"));
    sound->add(AudioFlow::render, endpoint("cable", "CABLE Input", "VB-Audio Virtual Cable"));
    sound->add(AudioFlow::capture, endpoint("mic", "Microphone", "USB Audio", EndpointVolume{0.8, false, 1}));
    sound->add(AudioFlow::capture, endpoint("line", "Line In"));
    for (AudioRole role : {AudioRole::console, AudioRole::multimedia, AudioRole::communications}) {
      sound->set_default_for(AudioFlow::render, role, "spk");
      sound->set_default_for(AudioFlow::capture, role, "mic");
    }
    sound->clear_calls();
  }

  audio::AudioEnv env() { return {*sound, revision, clock}; }

  std::shared_ptr<platform::fake::FakeAudioSystem> sound = std::make_shared<platform::fake::FakeAudioSystem>();
  std::atomic<std::uint64_t> revision{0};
  rt::FakeWallClock clock{1'700'000'000'123};
};

// The device of that id in a snapshot; a null value when it is not there.
inline json::Value device(const json::Value& snapshot, const std::string& id) {
  for (const json::Value& d : snapshot.at("devices"))
    if (d.at("id") == id) return d;
  return nullptr;
}

inline std::vector<std::string> device_ids(const json::Value& snapshot) {
  std::vector<std::string> ids;
  for (const json::Value& d : snapshot.at("devices")) ids.push_back(d.at("id").get<std::string>());
  return ids;
}

}  // namespace zelto::test
