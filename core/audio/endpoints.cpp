/*
 * Turns a ports::AudioSystem into the JSON device snapshot of the pages and applies audio_set
 * requests to it. LazyConnection opens one connection on first use, and a request shares it with
 * the snapshot that follows. Failures reported by the port as AudioFailure are rethrown as
 * AudioError, with texts that start with a code. audio_snapshot lists render endpoints, then
 * capture endpoints, marks each one's default roles and takes a fresh revision. audio_set
 * validates op and deviceId, applies the change, and then answers a new snapshot on the same
 * connection.
 */
#include "core/audio/endpoints.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/util/text.hpp"

namespace zelto::audio {

using ports::AudioFailure;
using ports::AudioFlow;
using ports::AudioRole;
using ports::role_name;

namespace {

// The order fixes the indexes of the `defaults` arrays and the order in which setDefault applies
// roles.
constexpr std::array<AudioRole, 3> ALL_ROLES = {AudioRole::console, AudioRole::multimedia,
                                                AudioRole::communications};

const char* state_name(ports::EndpointState state) {
  switch (state) {
    case ports::EndpointState::active: return "active";
    case ports::EndpointState::disabled: return "disabled";
    case ports::EndpointState::unplugged: return "unplugged";
    case ports::EndpointState::not_present: return "notPresent";
  }
  // Reached only for a value outside the named enumerators.
  return "notPresent";
}

[[noreturn]] void fail(std::string text) { throw AudioError(text); }

[[noreturn]] void invalid(std::string_view what) { fail("AUDIO_INVALID_VALUE: " + std::string(what)); }

// A property that is empty or only white space counts as absent.
std::optional<std::string> present(const std::string& raw) {
  // The text is converted to lossy UTF-8 before the blank test, and that converted text is what
  // gets returned.
  std::string text = text::utf8_lossy(raw);
  if (text::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

json::Value device_json(const ports::AudioEndpoint& ep, AudioFlow flow,
                        const std::array<std::optional<std::string>, 3>& defaults) {
  const std::string id = text::utf8_lossy(ep.id);
  // A blank name falls back to the id, and a blank description becomes "".
  const std::string name = present(ep.name).value_or(id);
  const std::string description = present(ep.description).value_or("");
  json::Value roles = json::Value::array();
  for (std::size_t i = 0; i < ALL_ROLES.size(); ++i)
    if (defaults[i] && *defaults[i] == ep.id) roles.push_back(role_name(ALL_ROLES[i]));
  json::Value d = json::Value::object();
  d["id"] = id;
  d["name"] = name;
  d["description"] = description;
  d["kind"] = flow == AudioFlow::render ? "output" : "input";
  d["state"] = state_name(ep.state);
  d["defaultRoles"] = std::move(roles);
  d["volumeSupported"] = ep.volume.has_value();
  // Mute support is tied to the presence of volume data. Without that data, the volume, muted and
  // channel fields are 0 or false.
  d["muteSupported"] = ep.volume.has_value();
  d["volumePercent"] = ep.volume ? volume_percent(ep.volume->scalar) : 0u;
  d["muted"] = ep.volume ? ep.volume->muted : false;
  d["channels"] = ep.volume ? ep.volume->channels : 0u;
  d["isVirtual"] = is_virtual(name, description);
  return d;
}

}  // namespace

ports::AudioConnection& LazyConnection::get() {
  if (!conn_) {
    try {
      // Any connect failure is rethrown as the connect step, keeping only its detail. Later calls
      // reuse the open connection.
      conn_ = system_.connect();
    } catch (const AudioFailure& f) {
      fail(failure_text(AudioFailure(AudioFailure::Step::connect, f.detail())));
    }
  }
  return *conn_;
}

std::string failure_text(const AudioFailure& failure) {
  const std::string detail = text::utf8_lossy(failure.detail());
  switch (failure.step()) {
    case AudioFailure::Step::connect: return "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：" + detail;
    case AudioFailure::Step::list: return "AUDIO_WASAPI_ERROR: 枚举音频设备失败：" + detail;
    case AudioFailure::Step::subscribe: return "AUDIO_WASAPI_ERROR: 注册音频通知失败：" + detail;
    case AudioFailure::Step::set_default: return "AUDIO_SET_DEFAULT_FAILED: " + detail;
    case AudioFailure::Step::set_volume: return "AUDIO_SET_VOLUME_FAILED: " + detail;
    case AudioFailure::Step::set_mute: return "AUDIO_SET_MUTE_FAILED: " + detail;
  }
  // Reached only for a step outside the named enumerators.
  return "AUDIO_WASAPI_ERROR: " + detail;
}

bool is_virtual(std::string_view name, std::string_view description) {
  static constexpr std::array<std::string_view, 6> WORDS = {"virtual",      "vb-audio",    "cable input",
                                                            "cable output", "voicemeeter", "zelto"};
  // Name and description are joined with a space and then lower-cased. So "VB-Audio" matches
  // "vb-audio", and a name ending in "Cable" followed by a description starting with "Input"
  // matches "cable input".
  std::string text = text::ascii_lower(std::string(name) + " " + std::string(description));
  return std::any_of(WORDS.begin(), WORDS.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

std::uint32_t volume_percent(double scalar) {
  // NaN is caught first, because std::clamp would pass it through to lround.
  if (std::isnan(scalar)) return 0;
  // For example, 0.456 becomes 46, 1.3 is clamped to 100 and -0.2 to 0.
  return static_cast<std::uint32_t>(std::lround(std::clamp(scalar, 0.0, 1.0) * 100.0));
}

json::Value audio_snapshot(const AudioEnv& env) {
  LazyConnection conn(env.system);
  return audio_snapshot(env, conn);
}

json::Value audio_snapshot(const AudioEnv& env, LazyConnection& lazy) {
  ports::AudioConnection& conn = lazy.get();
  json::Value devices = json::Value::array();
  for (AudioFlow flow : {AudioFlow::render, AudioFlow::capture}) {
    std::vector<ports::AudioEndpoint> endpoints;
    try {
      endpoints = conn.endpoints(flow);
    } catch (const AudioFailure& f) {
      fail(failure_text(AudioFailure(AudioFailure::Step::list, f.detail())));
    }
    std::array<std::optional<std::string>, 3> defaults;
    // Defaults are asked for only when the flow has endpoints; otherwise all three stay none and
    // no device is marked.
    if (!endpoints.empty())
      for (std::size_t i = 0; i < ALL_ROLES.size(); ++i) defaults[i] = conn.default_endpoint(flow, ALL_ROLES[i]);
    for (const ports::AudioEndpoint& ep : endpoints) devices.push_back(device_json(ep, flow, defaults));
  }
  json::Value caps = json::Value::object();
  // Capabilities are fixed values and are not asked of the system.
  for (const char* key : {"enumerateOutput", "enumerateInput", "setDefault", "setVolume", "setMute"}) caps[key] = true;
  caps["realtimeStream"] = false;
  caps["virtualDevices"] = false;

  json::Value snap = json::Value::object();
  snap["supported"] = true;
  snap["platform"] = env.system.platform_name();
  snap["backend"] = env.system.backend_name();
  // fetch_add returns the value before the increment, so the first snapshot of a run has revision
  // 0.
  snap["revision"] = env.revision.fetch_add(1);
  snap["updatedAtMs"] = env.clock.unix_millis_or_zero();
  snap["capabilities"] = std::move(caps);
  snap["devices"] = std::move(devices);
  snap["error"] = nullptr;
  return snap;
}

AudioFlow find_endpoint(LazyConnection& conn, const std::string& id) {
  std::optional<AudioFlow> flow = conn.get().find(id);
  // The connection's find gives the flow of a known id. An unknown id gives none, which is
  // reported as not found.
  if (!flow) fail("AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除");
  return *flow;
}

void set_endpoint_volume(LazyConnection& conn, const std::string& id, std::int64_t percent) {
  // Because the range is checked first, an out-of-range value fails without opening a connection.
  if (percent < 0 || percent > 100) invalid("音量必须是 0 到 100");
  const AudioFlow flow = find_endpoint(conn, id);
  try {
    // The percentage becomes a 0..1 scalar, so 50 is sent as 0.5.
    conn.get().set_volume(flow, id, static_cast<double>(percent) / 100.0);
  } catch (const AudioFailure& f) {
    fail("AUDIO_SET_VOLUME_FAILED: " + text::utf8_lossy(f.detail()));
  }
}

void set_endpoint_mute(LazyConnection& conn, const std::string& id, bool muted) {
  const AudioFlow flow = find_endpoint(conn, id);
  try {
    conn.get().set_mute(flow, id, muted);
  } catch (const AudioFailure& f) {
    fail("AUDIO_SET_MUTE_FAILED: " + text::utf8_lossy(f.detail()));
  }
}

namespace {

const json::Value* field(const json::Value& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  // A request that is not an object has no fields, so every lookup reports its value as missing.
  return it == request.end() ? nullptr : &*it;
}

// A JSON integer that fits a signed 64-bit value; 50.0 and "50" do not count.
std::optional<std::int64_t> integer_field(const json::Value& request, const char* key) {
  const json::Value* v = field(request, key);
  if (!v) return std::nullopt;
  // Unsigned values above INT64_MAX are rejected. A negative integer passes here and then fails
  // the 0..100 check instead.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

void set_default(LazyConnection& lazy, const std::string& id, const json::Value& request) {
  const json::Value* role_value = field(request, "role");
  // A missing or non-string role means "all".
  const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "all";
  ports::AudioConnection& conn = lazy.get();
  std::optional<AudioFlow> found;
  // The device is found by listing render endpoints, then capture endpoints. The search stops at
  // the first flow that holds the id.
  for (AudioFlow flow : {AudioFlow::render, AudioFlow::capture}) {
    std::vector<ports::AudioEndpoint> endpoints;
    try {
      endpoints = conn.endpoints(flow);
    } catch (const AudioFailure& f) {
      fail("AUDIO_WASAPI_ERROR: " + text::utf8_lossy(f.detail()));
    }
    if (std::any_of(endpoints.begin(), endpoints.end(),
                    [&](const ports::AudioEndpoint& ep) { return ep.id == id; })) {
      found = flow;
      break;
    }
  }
  if (!found) fail("AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除");
  std::vector<AudioRole> roles;
  if (role == "all") {
    roles.assign(ALL_ROLES.begin(), ALL_ROLES.end());
  } else {
    for (AudioRole r : ALL_ROLES)
      if (role == role_name(r)) roles.push_back(r);
    // An unknown role is reported only after the device was found, so a bad device id takes
    // precedence.
    if (roles.empty()) invalid("无效的默认角色");
  }
  // Roles are set in ALL_ROLES order. A failure stops the loop, and roles already set stay set.
  for (AudioRole r : roles) {
    try {
      conn.set_default(*found, id, r);
    } catch (const AudioFailure& f) {
      fail("AUDIO_SET_DEFAULT_FAILED: " + text::utf8_lossy(f.detail()));
    }
  }
}

}  // namespace

json::Value audio_set(const AudioEnv& env, const json::Value& request) {
  const json::Value* op_value = field(request, "op");
  // op is validated before deviceId, so a request missing both reports the missing op.
  if (!op_value || !op_value->is_string()) invalid("缺少 op");
  const json::Value* id_value = field(request, "deviceId");
  if (!id_value || !id_value->is_string()) invalid("缺少 deviceId");
  const std::string op = op_value->get<std::string>();
  const std::string id = id_value->get<std::string>();

  // One connection serves both the change and the snapshot answered afterwards.
  LazyConnection conn(env.system);
  if (op == "setVolume") {
    std::optional<std::int64_t> percent = integer_field(request, "volumePercent");
    if (!percent) invalid("缺少 volumePercent");
    set_endpoint_volume(conn, id, *percent);
  } else if (op == "setMute") {
    const json::Value* muted = field(request, "muted");
    if (!muted || !muted->is_boolean()) invalid("缺少 muted");
    set_endpoint_mute(conn, id, muted->get<bool>());
  } else if (op == "setDefault") {
    set_default(conn, id, request);
  } else {
    invalid("不支持的 op");
  }
  // The fresh snapshot takes the next revision, so the page sees the state after the change.
  return audio_snapshot(env, conn);
}

}  // namespace zelto::audio
