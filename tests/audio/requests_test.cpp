// `audio_set` requests on the fake sound system: the checks in their order
// with the exact texts, what each operation changes, and the failures of the
// system mapped to their codes.
#include <gtest/gtest.h>

#include "core/audio/endpoints.hpp"
#include "tests/audio/fake_sound.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

// The text of the AudioError the request gives, or "ok".
std::string outcome(FakeSound& f, const std::string& request) {
  // Only AudioError becomes its text; any other exception propagates and fails the test.
  try {
    audio::audio_set(f.env(), json::parse(request));
    return "ok";
  } catch (const audio::AudioError& e) {
    return e.what();
  }
}

// One request that must be refused, with the exact text it gets.
struct Refusal {
  const char* request;
  const char* error;
  // Checked as whether the fake's call log holds anything after the request.
  bool connects;  // whether the system was reached before the refusal
};

// Shared texts for refusals that several rows expect.
constexpr const char* RANGE = "AUDIO_INVALID_VALUE: 音量必须是 0 到 100";
constexpr const char* NO_VOLUME = "AUDIO_INVALID_VALUE: 缺少 volumePercent";
constexpr const char* NOT_FOUND = "AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除";

// The row order follows the order of the checks: presence of op and deviceId, the op name, the
// value fields, then the connection and lookup, then the role. 9223372036854775808 is one past the
// largest signed 64-bit value, so it reads as missing, while 9223372036854775807 fits and so fails
// only the range.
const Refusal REFUSALS[] = {
    // The range comes before the lookup, so an unknown id gets it too.
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":101})", RANGE, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":-1})", RANGE, false},
    {R"({"op":"setVolume","deviceId":"nobody","volumePercent":101})", RANGE, false},
    {R"({"op":"setVolume","deviceId":"nobody","volumePercent":-1})", RANGE, false},
    // Only a JSON integer that fits 64 signed bits counts.
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":50.5})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":50.0})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":5e1})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":"50"})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":null})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk"})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":9223372036854775808})", NO_VOLUME, false},
    {R"({"op":"setVolume","deviceId":"spk","volumePercent":9223372036854775807})", RANGE, false},
    {R"({"op":"setVolume","deviceId":"nobody","volumePercent":50})", NOT_FOUND, true},
    // A missing device is reported before a bad role.
    {R"({"op":"setDefault","deviceId":"spk","role":"speakers"})", "AUDIO_INVALID_VALUE: 无效的默认角色", true},
    {R"({"op":"setDefault","deviceId":"nobody","role":"speakers"})", NOT_FOUND, true},
    {R"({"op":"setDefault","deviceId":"nobody"})", NOT_FOUND, true},
    // Ids are compared exactly.
    {R"({"op":"setDefault","deviceId":"SPK"})", NOT_FOUND, true},
    // `op` and `deviceId` are checked first, before `op` is compared.
    {R"({})", "AUDIO_INVALID_VALUE: 缺少 op", false},
    {R"(null)", "AUDIO_INVALID_VALUE: 缺少 op", false},
    {R"(["setVolume","spk"])", "AUDIO_INVALID_VALUE: 缺少 op", false},
    {R"({"op":7,"deviceId":"spk"})", "AUDIO_INVALID_VALUE: 缺少 op", false},
    {R"({"op":"setVolume"})", "AUDIO_INVALID_VALUE: 缺少 deviceId", false},
    {R"({"op":"mute"})", "AUDIO_INVALID_VALUE: 缺少 deviceId", false},
    {R"({"op":"setMute","deviceId":null,"muted":true})", "AUDIO_INVALID_VALUE: 缺少 deviceId", false},
    {R"({"op":"mute","deviceId":"spk","muted":true})", "AUDIO_INVALID_VALUE: 不支持的 op", false},
    {R"({"op":"SetVolume","deviceId":"spk","volumePercent":5})", "AUDIO_INVALID_VALUE: 不支持的 op", false},
    {R"({"op":"setMute","deviceId":"spk"})", "AUDIO_INVALID_VALUE: 缺少 muted", false},
    {R"({"op":"setMute","deviceId":"spk","muted":"true"})", "AUDIO_INVALID_VALUE: 缺少 muted", false},
    {R"({"op":"setMute","deviceId":"spk","muted":1})", "AUDIO_INVALID_VALUE: 缺少 muted", false},
    {R"({"op":"setMute","deviceId":"nobody","muted":true})", NOT_FOUND, true},
};

}  // namespace

// A fresh FakeSound per row, whose constructor clears the call log, so the log holds only this
// request's calls; none may start with "set_".
TEST(AudioRequests, RefusalsComeInOrderWithTheirTextsAndChangeNothing) {
  for (const Refusal& r : REFUSALS) {
    SCOPED_TRACE(r.request);
    FakeSound f;
    EXPECT_EQ(outcome(f, r.request), r.error);
    std::vector<std::string> calls = f.sound->calls();
    EXPECT_EQ(!calls.empty(), r.connects);
    for (const std::string& c : calls) EXPECT_EQ(c.rfind("set_", 0), std::string::npos) << c;
    // A refused request takes no snapshot.
    EXPECT_EQ(f.revision.load(), 0u);
  }
}

TEST(AudioRequests, SetVolumeSetsTheScalarAndAnswersTheFreshSnapshot) {
  // The two ends of the range and one value between them; the fake stores percent / 100, so 30
  // becomes a scalar of 0.3.
  for (int percent : {0, 30, 100}) {
    SCOPED_TRACE(percent);
    FakeSound f;
    json::Value snap = audio::audio_set(
        f.env(), json::parse(R"({"op":"setVolume","deviceId":"mic","volumePercent":)" + std::to_string(percent) + "}"));
    EXPECT_DOUBLE_EQ(f.sound->endpoint("mic")->volume->scalar, percent / 100.0);
    EXPECT_EQ(device(snap, "mic").at("volumePercent"), percent);
    // The change goes to the input it names, through one connection.
    std::vector<std::string> calls = f.sound->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "connect");
    EXPECT_EQ(calls[1], "find mic");
    // Only the prefix is compared, as the scalar's text after it is formatted by the fake.
    EXPECT_EQ(calls[2].rfind("set_volume capture mic ", 0), 0u) << calls[2];
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect"), 1);
  }
}

// Setting true and then false proves both directions and that each answer reflects the current
// state.
TEST(AudioRequests, SetMuteSetsTheStateBothWays) {
  FakeSound f;
  json::Value snap = audio::audio_set(f.env(), json::parse(R"({"op":"setMute","deviceId":"spk","muted":true})"));
  EXPECT_TRUE(f.sound->endpoint("spk")->volume->muted);
  EXPECT_EQ(device(snap, "spk").at("muted"), true);
  snap = audio::audio_set(f.env(), json::parse(R"({"op":"setMute","deviceId":"spk","muted":false})"));
  EXPECT_FALSE(f.sound->endpoint("spk")->volume->muted);
  EXPECT_EQ(device(snap, "spk").at("muted"), false);
}

// A missing role, a role that is not a string (5, null, an array) or "all" sets all three roles in
// the fixed order console, multimedia, communications; a single named role sets only that one.
TEST(AudioRequests, SetDefaultSetsTheRolesTheRequestNames) {
  struct Case {
    const char* role;  // JSON text of `role`, or empty for none
    std::vector<std::string> sets;
  };
  const std::vector<std::string> all = {"set_default capture line console", "set_default capture line multimedia",
                                        "set_default capture line communications"};
  const Case cases[] = {
      {"", all},
      {"5", all},
      {"null", all},
      {"[\"console\"]", all},
      {"\"all\"", all},
      {"\"console\"", {"set_default capture line console"}},
      {"\"multimedia\"", {"set_default capture line multimedia"}},
      {"\"communications\"", {"set_default capture line communications"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    FakeSound f;
    std::string request = R"({"op":"setDefault","deviceId":"line")";
    // The role field is added only when the case gives its JSON text.
    if (*c.role) request += std::string(R"(,"role":)") + c.role;
    request += "}";
    json::Value snap = audio::audio_set(f.env(), json::parse(request));
    std::vector<std::string> sets;
    for (const std::string& call : f.sound->calls())
      if (call.rfind("set_default", 0) == 0) sets.push_back(call);
    EXPECT_EQ(sets, c.sets);
    // The answer shows the new default roles of the input.
    json::Value roles = json::Value::array();
    // The expected roles are the last word of each set call, so "set_default capture line console"
    // gives "console"; "line" was no default before, so these are all its roles.
    for (const std::string& s : c.sets) roles.push_back(s.substr(s.rfind(' ') + 1));
    EXPECT_EQ(device(snap, "line").at("defaultRoles"), roles);
  }
}

// The search lists outputs first and finds "cable" there, so capture is never listed before the
// set. Only the console default changes, and the calls after it are the fresh snapshot's listing
// and default queries.
TEST(AudioRequests, SetDefaultSearchesOutputsThenInputs) {
  FakeSound f;
  audio::audio_set(f.env(), json::parse(R"({"op":"setDefault","deviceId":"cable","role":"console"})"));
  EXPECT_EQ(f.sound->calls(), (std::vector<std::string>{"connect", "endpoints render", "set_default render cable console",
                                                         "endpoints render", "default render console",
                                                         "default render multimedia", "default render communications",
                                                         "endpoints capture", "default capture console",
                                                         "default capture multimedia", "default capture communications"}));
  EXPECT_EQ(f.sound->default_for(AudioFlow::render, AudioRole::console), "cable");
  EXPECT_EQ(f.sound->default_for(AudioFlow::render, AudioRole::multimedia), "spk");
}

// Each failure of the system maps to its own code. A listing failure during setDefault's search
// gives the bare detail, while setMute finds its device without listing, so the same failure only
// hits the snapshot after the change and gets that step's text. The revision stays 0 in every
// case, even when the set itself succeeded.
TEST(AudioRequests, FailuresOfTheSystemCarryTheirCodes) {
  using Failures = platform::fake::FakeAudioSystem::Failures;
  struct Case {
    const char* name;
    Failures failures;
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {"connect", {.connect = "Connection refused (6)"}, R"({"op":"setMute","deviceId":"spk","muted":true})",
       "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Connection refused (6)"},
      {"search listing", {.list = "Timeout (8)"}, R"({"op":"setDefault","deviceId":"spk"})",
       "AUDIO_WASAPI_ERROR: Timeout (8)"},
      {"set default", {.set_default = "Access denied (1)"}, R"({"op":"setDefault","deviceId":"spk"})",
       "AUDIO_SET_DEFAULT_FAILED: Access denied (1)"},
      {"set volume", {.set_volume = "Invalid argument (3)"}, R"({"op":"setVolume","deviceId":"spk","volumePercent":5})",
       "AUDIO_SET_VOLUME_FAILED: Invalid argument (3)"},
      {"set mute", {.set_mute = "Bad state (15)"}, R"({"op":"setMute","deviceId":"mic","muted":false})",
       "AUDIO_SET_MUTE_FAILED: Bad state (15)"},
      // The snapshot after a successful set can still fail.
      {"snapshot listing", {.list = "Timeout (8)"}, R"({"op":"setMute","deviceId":"mic","muted":true})",
       "AUDIO_WASAPI_ERROR: 枚举音频设备失败：Timeout (8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSound f;
    f.sound->set_failures(c.failures);
    EXPECT_EQ(outcome(f, c.request), c.error);
    EXPECT_EQ(f.revision.load(), 0u);
  }
}

TEST(AudioRequests, SetDefaultStopsAtTheFirstFailingRole) {
  FakeSound f;
  // set_default_after = 1 lets one set_default call through; the second is logged and fails.
  f.sound->set_failures({.set_default = "Access denied (1)", .set_default_after = 1});
  EXPECT_EQ(outcome(f, R"({"op":"setDefault","deviceId":"line"})"), "AUDIO_SET_DEFAULT_FAILED: Access denied (1)");
  std::vector<std::string> sets;
  for (const std::string& call : f.sound->calls())
    if (call.rfind("set_default", 0) == 0) sets.push_back(call);
  // The third role is never tried after the failure.
  EXPECT_EQ(sets, (std::vector<std::string>{"set_default capture line console", "set_default capture line multimedia"}));
  // The role already set stays set; nothing is rolled back, so communications still points at
  // "mic".
  EXPECT_EQ(f.sound->default_for(AudioFlow::capture, AudioRole::console), "line");
  EXPECT_EQ(f.sound->default_for(AudioFlow::capture, AudioRole::communications), "mic");
}

TEST(AudioRequests, AnEndpointWithoutVolumeControlCannotBeSet) {
  FakeSound f;
  // An endpoint added with no EndpointVolume has no volume control.
  f.sound->add(AudioFlow::render, endpoint("hdmi", "HDMI", "", std::nullopt));
  // Volume and mute each report the missing control under their own failure code.
  EXPECT_EQ(outcome(f, R"({"op":"setVolume","deviceId":"hdmi","volumePercent":40})"),
            "AUDIO_SET_VOLUME_FAILED: no volume control");
  EXPECT_EQ(outcome(f, R"({"op":"setMute","deviceId":"hdmi","muted":true})"),
            "AUDIO_SET_MUTE_FAILED: no volume control");
}
