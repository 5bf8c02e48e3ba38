#pragma once
// The cloud page's commands: enrolment, the relay switch, the preferences,
// the status object, and the requests passed straight through to the relay
// (its settings, devices, history and mail test). Each throws zelto::Error
// whose what() is the text the page shows. The network calls block for up to
// the client's time limits: the dispatcher runs these on the outside pool.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/service.hpp"
#include "core/json/reader.hpp"

namespace zelto::cloud {

// Days the service may keep the history; 0 keeps it without limit.
inline constexpr std::array<std::int64_t, 6> RETENTION_DAYS = {0, 1, 3, 7, 30, 90};

// Up to 12 characters unchanged; a longer id as its first 8 characters, "…"
// and its last 4. Characters are Unicode scalar values, so a non-ASCII id is
// never cut inside one.
std::string mask_device_id(std::string_view id);

// CloudStatus: enabled, device (masked or null), bound, notifications,
// retention, mail, connected, lastError, lastSync, channel, api, statusUrl.
json::Value cloud_status_json(CloudService& cloud);

json::Value cloud_status(CloudService& cloud);
// Switching off also closes a live push connection, so an unbound or
// switched-off PC stops receiving the user's codes at once.
json::Value cloud_set_enabled(CloudService& cloud, bool enabled);
// {device: masked id, name: the name used}: cloud_enroll_request, then
// restart_relay.
json::Value cloud_enroll(CloudService& cloud, std::string_view code, std::optional<std::string> name);
// The enrolment's request and the identity it stores. It waits on the server:
// run it on the outside pool, and restart the relay from the runtime after.
json::Value cloud_enroll_request(CloudService& cloud, std::string_view code, std::optional<std::string> name);
// Ends a connection of the previous identity and starts the relay's loop,
// which comes back as the stored one. It spawns on the runtime: call it while
// the runtime runs (a task, the UI thread), never from a job that may outlive it.
void restart_relay(CloudService& cloud);
json::Value cloud_unbind(CloudService& cloud);
json::Value cloud_update_prefs(CloudService& cloud, std::optional<bool> notifications,
                               std::optional<std::int64_t> retention, std::optional<bool> mail,
                               std::optional<std::string> deepseek_key);
json::Value cloud_server_settings(CloudService& cloud);
json::Value cloud_server_devices(CloudService& cloud);
// `limit` 50 when none.
json::Value cloud_history(CloudService& cloud, std::optional<std::int64_t> before, std::optional<std::uint64_t> limit);
json::Value cloud_history_clear(CloudService& cloud);
json::Value cloud_mail_test(CloudService& cloud, std::string_view user, std::string_view pass);

}  // namespace zelto::cloud
