// The audio snapshot on the fake sound system: its shape, the devices with
// their roles, names, states and volumes, the virtual-device test, the
// revision counter, and the failures that end a snapshot.
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/endpoints.hpp"
#include "tests/audio/fake_sound.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

// Runs one snapshot and returns the AudioError text, or "no failure" if the snapshot returns
// normally. Any other exception type escapes and fails the test. A success therefore shows up as a
// text mismatch, not as a thrown error.
std::string failure(FakeSound& f) {
  try {
    audio::audio_snapshot(f.env());
    return "no failure";
  } catch (const audio::AudioError& e) {
    return e.what();
  }
}

// Collects keys in the object's own iteration order, so comparing the result with a sorted list
// checks both which keys exist and the order they come in.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(AudioSnapshot, HoldsEveryKeyInSortedOrder) {
  FakeSound f;
  f.sound->platform = "linux";
  f.sound->backend = "pulse";
  json::Value snap = audio::audio_snapshot(f.env());
  EXPECT_EQ(keys(snap), (std::vector<std::string>{"backend", "capabilities", "devices", "error", "platform", "revision",
                                                  "supported", "updatedAtMs"}));
  EXPECT_EQ(snap.at("supported"), true);
  EXPECT_EQ(snap.at("platform"), "linux");
  EXPECT_EQ(snap.at("backend"), "pulse");
  EXPECT_TRUE(snap.at("error").is_null());
  EXPECT_EQ(snap.at("updatedAtMs"), 1'700'000'000'123u);
  EXPECT_EQ(snap.at("capabilities"), json::parse(R"({"enumerateInput":true,"enumerateOutput":true,
      "realtimeStream":false,"setDefault":true,"setMute":true,"setVolume":true,"virtualDevices":false})"));
  EXPECT_EQ(keys(snap.at("devices").at(0)),
            (std::vector<std::string>{"channels", "defaultRoles", "description", "id", "isVirtual", "kind",
                                      "muteSupported", "muted", "name", "state", "volumePercent", "volumeSupported"}));
  // The page's JSON text has the same order.
  const std::string text = snap.dump();
  // Searching the dumped text checks that the sorted order also holds in the serialized JSON, not
  // only when iterating the value.
  EXPECT_LT(text.find("\"backend\""), text.find("\"capabilities\""));
  EXPECT_LT(text.find("\"supported\""), text.find("\"updatedAtMs\""));
}

TEST(AudioSnapshot, ADeviceCarriesItsFacts) {
  FakeSound f;
  json::Value snap = audio::audio_snapshot(f.env());
  // Comparing the whole object also proves that no extra keys appear. The untouched fake's mic
  // holds all three roles, listed as console, multimedia, communications.
  EXPECT_EQ(device(snap, "mic"), json::parse(R"({"channels":1,"defaultRoles":["console","multimedia","communications"],
      "description":"USB Audio","id":"mic","isVirtual":false,"kind":"input","muteSupported":true,"muted":false,
      "name":"Microphone","state":"active","volumePercent":80,"volumeSupported":true})"));
  EXPECT_EQ(device(snap, "cable").at("kind"), "output");
  EXPECT_EQ(device(snap, "cable").at("isVirtual"), true);
}

TEST(AudioSnapshot, ListsOutputsThenInputsInTheSystemsOrder) {
  FakeSound f;
  f.sound->add(AudioFlow::capture, endpoint("aux", "Aux"));
  f.sound->add(AudioFlow::render, endpoint("hdmi", "HDMI"));
  // Render devices come before capture devices. Within each flow, the fake's existing devices come
  // first and the added one last: spk, cable, then hdmi; mic, line, then aux.
  EXPECT_EQ(device_ids(audio::audio_snapshot(f.env())),
            (std::vector<std::string>{"spk", "cable", "hdmi", "mic", "line", "aux"}));
}

TEST(AudioSnapshot, DefaultRolesFollowEachRolesDefault) {
  FakeSound f;
  // Worked through: moving render multimedia to cable leaves spk with console and communications.
  // Capture console now has no default. Capture communications names a render id, so it matches no
  // capture device. That leaves mic with multimedia only and line with nothing.
  f.sound->set_default_for(AudioFlow::render, AudioRole::multimedia, "cable");
  f.sound->set_default_for(AudioFlow::capture, AudioRole::console, std::nullopt);
  // An id of the other flow is no default of this one.
  f.sound->set_default_for(AudioFlow::capture, AudioRole::communications, "spk");
  json::Value snap = audio::audio_snapshot(f.env());
  EXPECT_EQ(device(snap, "spk").at("defaultRoles"), json::parse(R"(["console","communications"])"));
  EXPECT_EQ(device(snap, "cable").at("defaultRoles"), json::parse(R"(["multimedia"])"));
  EXPECT_EQ(device(snap, "mic").at("defaultRoles"), json::parse(R"(["multimedia"])"));
  EXPECT_EQ(device(snap, "line").at("defaultRoles"), json::Value::array());
}

TEST(AudioSnapshot, VirtualDevicesByNameOrDescription) {
  struct Case {
    const char* name;
    const char* description;
    bool is_virtual;
  };
  // Each case is checked directly and through a snapshot, so the snapshot must use the same rule.
  // The "Cable"/"Input" pair matches like "CABLE Input", so letter case does not matter.
  // "CableInput" fails, so the blank between name and description is needed.
  const Case cases[] = {
      {"CABLE Input", "", true},
      {"CABLE Output", "", true},
      {"VB-Audio Point", "", true},
      {"Voicemeeter Out", "", true},
      {"Alpha", "", false},
      {"Alpha", "Virtual Audio Device", true},
      {"Speakers", "ZELTO loopback", true},
      {"Cable", "Input", true},  // the name, a blank, the description
      {"CableInput", "", false},
      {"Headset", "Realtek", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.description);
    EXPECT_EQ(audio::is_virtual(c.name, c.description), c.is_virtual);
    // A fresh FakeSound per case keeps each added "x" device from mixing with the previous case's.
    FakeSound f;
    f.sound->add(AudioFlow::render, endpoint("x", c.name, c.description));
    EXPECT_EQ(device(audio::audio_snapshot(f.env()), "x").at("isVirtual"), c.is_virtual);
  }
}

TEST(AudioSnapshot, BlankNamesFallBackToTheId) {
  struct Case {
    const char* name;
    const char* description;
    const char* shown_name;
    const char* shown_description;
  };
  // Whitespace-only text counts as blank, including the non-ASCII ideographic space. A blank name
  // falls back to the id and a blank description becomes empty. Text that is not blank keeps its
  // surrounding spaces untrimmed.
  const Case cases[] = {
      {"", "", "dev-1", ""},
      {" \t\n", " ", "dev-1", ""},
      {"\xE3\x80\x80", "\xE3\x80\x80", "dev-1", ""},  // ideographic space
      {" Mic ", " USB ", " Mic ", " USB "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSound f;
    f.sound->add(AudioFlow::capture, endpoint("dev-1", c.name, c.description));
    json::Value d = device(audio::audio_snapshot(f.env()), "dev-1");
    EXPECT_EQ(d.at("name"), c.shown_name);
    EXPECT_EQ(d.at("description"), c.shown_description);
  }
}

TEST(AudioSnapshot, WithoutVolumeControlNothingIsSupported) {
  FakeSound f;
  // A nullopt volume means the endpoint has no volume control. Every volume field then reads false
  // or zero instead of failing.
  f.sound->add(AudioFlow::render, endpoint("hdmi", "HDMI", "", std::nullopt));
  json::Value d = device(audio::audio_snapshot(f.env()), "hdmi");
  EXPECT_EQ(d.at("volumeSupported"), false);
  EXPECT_EQ(d.at("muteSupported"), false);
  EXPECT_EQ(d.at("volumePercent"), 0);
  EXPECT_EQ(d.at("channels"), 0);
  EXPECT_EQ(d.at("muted"), false);
}

TEST(AudioSnapshot, VolumeScalarsAreClampedAndRounded) {
  struct Case {
    double scalar;
    unsigned percent;
  };
  // Traced with percent = scalar × 100: 0.256 gives 25.6, which rounds to 26. 0.125 gives exactly
  // 12.5, which rounds up to 13, so halves round away from zero. 0.004 gives 0.4, which rounds to
  // 0. 1.7 and infinity clamp to 100; -0.2 and NaN clamp to 0.
  const Case cases[] = {{0.256, 26}, {0.005, 1}, {1.7, 100}, {-0.2, 0}, {0.125, 13}, {0.004, 0},
                        {0.5, 50},   {1.0, 100}, {0.0, 0},   {NAN, 0},    {INFINITY, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    EXPECT_EQ(audio::volume_percent(c.scalar), c.percent);
    FakeSound f;
    // The mute flag and channel count are expected unchanged whatever the scalar, including NaN
    // and infinity.
    f.sound->add(AudioFlow::render, endpoint("x", "X", "", EndpointVolume{c.scalar, true, 6}));
    json::Value d = device(audio::audio_snapshot(f.env()), "x");
    EXPECT_EQ(d.at("volumePercent"), c.percent);
    EXPECT_EQ(d.at("muted"), true);
    EXPECT_EQ(d.at("channels"), 6);
  }
}

TEST(AudioSnapshot, StatesHaveTheirNames) {
  using ports::EndpointState;
  // The state names are camelCase, so not_present appears as "notPresent".
  const std::pair<EndpointState, const char*> cases[] = {{EndpointState::active, "active"},
                                                         {EndpointState::disabled, "disabled"},
                                                         {EndpointState::unplugged, "unplugged"},
                                                         {EndpointState::not_present, "notPresent"}};
  for (const auto& [state, name] : cases) {
    FakeSound f;
    AudioEndpoint ep = endpoint("x", "X");
    ep.state = state;
    f.sound->add(AudioFlow::render, ep);
    EXPECT_EQ(device(audio::audio_snapshot(f.env()), "x").at("state"), name);
  }
}

TEST(AudioSnapshot, FailuresGiveTheirTextsAndTakeNoRevision) {
  using Failures = platform::fake::FakeAudioSystem::Failures;
  // A failure at connect and a failure at listing each give their own prefixed message, with the
  // system's text appended unchanged.
  const std::pair<Failures, const char*> cases[] = {
      {{.connect = "Connection refused (6)"}, "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Connection refused (6)"},
      {{.connect = "Timeout (8)"}, "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Timeout (8)"},
      {{.list = "Connection terminated (11)"}, "AUDIO_WASAPI_ERROR: 枚举音频设备失败：Connection terminated (11)"},
  };
  for (const auto& [failures, text] : cases) {
    SCOPED_TRACE(text);
    FakeSound f;
    f.sound->set_failures(failures);
    EXPECT_EQ(failure(f), text);
    // The counter stays at zero after the throw, so a failed snapshot uses up no revision number.
    EXPECT_EQ(f.revision.load(), 0u);
  }
}

TEST(AudioSnapshot, AClockBefore1970GivesZero) {
  FakeSound f;
  f.clock.set_unix_millis(-5000);
  EXPECT_EQ(audio::audio_snapshot(f.env()).at("updatedAtMs"), 0u);
}

TEST(AudioSnapshot, RevisionsStartAtZeroAndNeverRepeat) {
  FakeSound f;
  // Two snapshots in a row get 0 and then 1; there is no gap and no reuse.
  EXPECT_EQ(audio::audio_snapshot(f.env()).at("revision"), 0u);
  EXPECT_EQ(audio::audio_snapshot(f.env()).at("revision"), 1u);

  FakeSound g;
  // Each thread writes only its own vector, so no lock is needed. The joins finish before any
  // vector is read.
  std::vector<std::vector<std::uint64_t>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) seen[t].push_back(audio::audio_snapshot(g.env()).at("revision").get<std::uint64_t>());
    });
  for (std::thread& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& list : seen) {
    // Each thread sees its own revisions rise.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  // Eight threads times 100 snapshots give 800 values. With 800 distinct values, a minimum of 0
  // and a maximum of 799, every number from 0 to 799 was handed out exactly once.
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(*all.begin(), 0u);
  EXPECT_EQ(*all.rbegin(), 799u);
}
