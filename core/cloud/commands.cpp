/*
 * Implements the cloud page's commands on top of CloudService: each changes the stored Settings
 * through update_settings, acts on the relay loop or the service's HTTP API, and most return the
 * status object from cloud_status_json. Enrolment validates the code, keeps or creates the device
 * secret, and asks the server for a device id. Only after that request succeeds are the id, the
 * secret and the enabled flag stored together. cloud_enroll then calls restart_relay, so the loop
 * reconnects under the stored identity. Preference changes are saved locally first and copied to
 * the service best effort. The remaining commands pass requests straight through with a client
 * built per call.
 */
#include "core/cloud/commands.hpp"

#include <algorithm>

#include "core/cloud/relay.hpp"
#include "core/cloud/status.hpp"
#include "core/crypto/device_key.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::cloud {

std::string mask_device_id(std::string_view id) {
  // Ids come from decoded JSON and are valid UTF-8; repair anyway, since a cut
  // inside a character would make every status payload unserialisable.
  std::string valid = text::utf8_lossy(id);
  // Counts Unicode scalars rather than bytes, so an id of 12 or fewer characters is returned
  // whole, after repair.
  const std::size_t n = text::count_scalars(valid);
  if (n <= 12) return valid;
  // Example: for a 20-scalar id, head holds scalars 0 to 7. The loop then advances pos past 16
  // scalars, so substr(pos) is the last 4. Because n is above 12 here, n - 4 is at least 9 and
  // cannot wrap.
  std::string head = text::truncate_scalars(valid, 8);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n - 4; ++i) text::next_scalar(valid, pos);
  return head + "…" + valid.substr(pos);
}

json::Value cloud_status_json(CloudService& cloud) {
  // The settings are a copy, and each relay value is read once. Every field below therefore comes
  // from these few reads.
  Settings s = cloud.settings();
  const std::int64_t last_sync = RELAY_LAST_SYNC.load();
  std::optional<std::string> last_error = RELAY_LAST_ERROR.copy();
  json::Value out = json::Value::object();
  out["enabled"] = s.cloud_enabled;
  out["device"] = s.cloud_device ? json::Value(mask_device_id(*s.cloud_device)) : json::Value();
  // Needs both the id and the secret. A secret alone, such as a first enrolment stores before its
  // request, reads as unbound.
  out["bound"] = s.cloud_device.has_value() && s.cloud_secret.has_value();
  out["notifications"] = s.cloud_notifications;
  out["retention"] = s.cloud_retention;
  out["mail"] = s.cloud_mail;
  out["connected"] = RELAY_CONNECTED.load();
  out["lastError"] = last_error ? json::Value(*last_error) : json::Value();
  out["lastSync"] = last_sync;
  // RELAY_LAST_SYNC becomes positive when the relay loop handles a push, so "cloud" appears only
  // after the first push.
  out["channel"] = last_sync > 0 ? "cloud" : "";
  out["api"] = cloud.env().endpoints.api;
  out["statusUrl"] = cloud.env().endpoints.status_url;
  return out;
}

json::Value cloud_status(CloudService& cloud) { return cloud_status_json(cloud); }

json::Value cloud_set_enabled(CloudService& cloud, bool enabled) {
  cloud.update_settings([&](Settings& s) { s.cloud_enabled = enabled; });
  if (enabled) {
    // start_relay_loop returns at once when a loop already runs, so switching on twice spawns no
    // second loop. The running loop rereads cloud_enabled on each pass.
    start_relay_loop(cloud.shared_from_this());
  } else {
    // Cleared here so the status returned below already shows disconnected. The close also moves
    // the epoch, so a connection that is still opening is dropped.
    RELAY_CONNECTED = false;
    close_relay_connection();
  }
  return cloud_status_json(cloud);
}

json::Value cloud_unbind(CloudService& cloud) {
  // One update clears the flag, the id and the secret together. The loop then finds no client and
  // only waits.
  cloud.update_settings([](Settings& s) {
    s.cloud_enabled = false;
    s.cloud_device.reset();
    s.cloud_secret.reset();
  });
  RELAY_CONNECTED = false;
  close_relay_connection();
  return cloud_status_json(cloud);
}

json::Value cloud_enroll(CloudService& cloud, std::string_view code, std::optional<std::string> name) {
  json::Value out = cloud_enroll_request(cloud, code, std::move(name));
  // Reached only when the request returned; a failed enrolment leaves the relay as it was.
  restart_relay(cloud);
  return out;
}

void restart_relay(CloudService& cloud) {
  // A connection of the previous identity ends; the loop comes back as this one.
  close_relay_connection();
  start_relay_loop(cloud.shared_from_this());
}

json::Value cloud_enroll_request(CloudService& cloud, std::string_view code_arg, std::optional<std::string> name_arg) {
  const std::string code = text::trim_white_space(code_arg);
  // After trimming, exactly six ASCII digits. For example, "12345" or full-width digits are
  // refused.
  const bool six_digits =
      code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!six_digits) {
    throw Error("请输入 6 位数字绑定码（在 " + cloud.env().endpoints.status_host + " 上查看）");
  }
  std::string name = name_arg ? text::trim_white_space(*name_arg) : std::string();
  // A missing, empty or whitespace-only name falls back to the configured name.
  if (name.empty()) name = cloud.config().with([](Config& c) { return c.name; });
  cloud.log("[cloud] enroll requested as " + text::escape_controls(name));

  // A stored secret that still makes a key is kept, so a re-enrolment keeps
  // the device's identity; otherwise a new one is stored before the request.
  std::optional<std::string> secret = cloud.config().with([](Config& c) { return c.settings.cloud_secret; });
  // A secret that no longer yields a public key is replaced, as is a missing one. The fresh secret
  // is stored before the request, so a retry reuses it.
  if (!secret || !crypto::device_public_key(*secret)) {
    std::string fresh = crypto::new_device_key().seed_hex;
    cloud.update_settings([&](Settings& s) { s.cloud_secret = fresh; });
    secret = std::move(fresh);
  }
  // Before an id exists, the client signs with the secret under this placeholder device.
  CloudClient client = CloudClient::make("dev_pending", *secret, cloud.env());
  std::string device;
  try {
    device = enroll_device(client, code, name);
  } catch (const Error& e) {
    cloud.log("[cloud] enroll failed: " + e.full_text());
    // The page says why in a few words; the log line keeps the details.
    if (const auto* refused = dynamic_cast<const EnrollError*>(&e)) throw Error("绑定失败：" + refused->reason());
    throw;
  }
  // Nothing about the device is stored unless enroll_device returned, so a refused code leaves the
  // old id in place.
  cloud.update_settings([&](Settings& s) {
    s.cloud_device = device;
    s.cloud_secret = *secret;
    s.cloud_enabled = true;
  });
  cloud.log("[cloud] enrolled as " + device);
  json::Value out = json::Value::object();
  out["device"] = mask_device_id(device);
  out["name"] = name;
  return out;
}

json::Value cloud_update_prefs(CloudService& cloud, std::optional<bool> notifications,
                               std::optional<std::int64_t> retention, std::optional<bool> mail,
                               std::optional<std::string> deepseek_key) {
  json::Value body = json::Value::object();
  // Notifications stay local and go into no request body. They are stored before retention is
  // checked, so an invalid retention throws after this change is saved.
  if (notifications) cloud.update_settings([&](Settings& s) { s.cloud_notifications = *notifications; });
  if (retention) {
    // Only the six values in RETENTION_DAYS pass; for example, 14 throws before anything about
    // retention is saved.
    if (std::find(RETENTION_DAYS.begin(), RETENTION_DAYS.end(), *retention) == RETENTION_DAYS.end()) {
      throw Error("留存天数只能是 0/1/3/7/30/90");
    }
    cloud.update_settings([&](Settings& s) { s.cloud_retention = *retention; });
    body["retention_days"] = *retention;
  }
  if (mail) {
    cloud.update_settings([&](Settings& s) { s.cloud_mail = *mail; });
    body["mail_enabled"] = *mail;
  }
  // The key is only sent, trimmed, and is not kept in the local settings.
  if (deepseek_key) body["deepseek_key"] = text::trim_white_space(*deepseek_key);
  // When only notifications changed, or nothing was given, no request is made.
  if (!body.empty()) {
    try {
      // Building the client is inside the try, so a failure there is ignored like a failed
      // request.
      CloudClient client = cloud.client();
      cloud_request(client, "POST", "/v1/settings", body);
    } catch (const Error&) {
      // The service's copy is best effort; the local preferences are saved.
    }
  }
  return cloud_status_json(cloud);
}

namespace {

json::Value pass_through(CloudService& cloud, std::string_view method, const std::string& path,
                         const std::optional<json::Value>& body = std::nullopt) {
  // Errors from building the client or from the request reach the caller as they are.
  CloudClient client = cloud.client();
  return cloud_request(client, method, path, body);
}

}  // namespace

json::Value cloud_server_settings(CloudService& cloud) { return pass_through(cloud, "GET", "/v1/settings"); }

json::Value cloud_server_devices(CloudService& cloud) { return pass_through(cloud, "GET", "/v1/devices"); }

json::Value cloud_history(CloudService& cloud, std::optional<std::int64_t> before, std::optional<std::uint64_t> limit) {
  // Example: no limit gives "50", so with no before the path is "/v1/history?limit=50".
  const std::string n = std::to_string(limit.value_or(50));
  std::string path = before ? "/v1/history?before=" + decimal_text(*before) + "&limit=" + n : "/v1/history?limit=" + n;
  return pass_through(cloud, "GET", path);
}

json::Value cloud_history_clear(CloudService& cloud) { return pass_through(cloud, "POST", "/v1/history/clear"); }

json::Value cloud_mail_test(CloudService& cloud, std::string_view user, std::string_view pass) {
  json::Value body = json::Value::object();
  body["user"] = text::trim_white_space(user);
  // Both credentials are trimmed before they are sent.
  body["pass"] = text::trim_white_space(pass);
  return pass_through(cloud, "POST", "/v1/mail/test", body);
}

}  // namespace zelto::cloud
