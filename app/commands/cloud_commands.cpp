#include "app/commands/cloud_commands.hpp"

#include "app/desktop/notifications.hpp"
#include "core/clip/flow.hpp"
#include "core/cloud/commands.hpp"
#include "core/cloud/envelopes.hpp"
#include "core/cloud/relay.hpp"
#include "core/program/app_log.hpp"
#include "core/rt/outside_places.hpp"
#include "core/snippets/store.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

namespace {

cloud::CloudServiceOptions service_options(App& app) {
  App* a = &app;  // App outlives the runtime's tasks and the pools' jobs
  cloud::CloudServiceOptions o;
  if (!app.engine) throw Error("engine not started");
  o.config = std::shared_ptr<rt::Guarded<Config>>(app.engine, &app.engine->config);
  o.env.endpoints = cloud::relay_endpoints_from_env(app.env);
  o.env.trust = cloud::trust_from_env(app.env);
  o.hooks.log = [a](std::string_view line) { a->log(line); };
  o.hooks.emit = [a](const std::string& event, const json::Value& payload) { a->emit(event, payload); };
  // The program's one notification worker shows it and logs a failure.
  o.hooks.show_toast = [a](const std::string& title,
                           const std::vector<std::string>& lines) -> std::optional<std::string> {
    queue_toast_or_log(*a, title, lines);
    return std::nullopt;
  };
  o.hooks.apply_remote_clip_text = [a](const std::string& text) {
    if (a->clip) clip::apply_remote_clip_text(*a->clip, text);
  };
  o.hooks.list_snippets = [a] {
    return a->snippets ? snippets::list_snippets(*a->snippets) : std::vector<Snippet>{};
  };
  o.hooks.merge_remote_snippet = [a](const Snippet& s) {
    return a->snippets && snippets::merge_remote_snippet(*a->snippets, s);
  };
  o.executor = app.runtime.executor();
  // Snippet uploads and the inbox ask the server: they wait on the outside.
  o.pool = app.runtime.outside().executor(rt::places::cloud_server().key);
  return o;
}

}  // namespace

std::shared_ptr<cloud::CloudService> cloud_service(App& app) {
  return app.cloud.with([&](std::shared_ptr<cloud::CloudService>& slot) {
    if (!slot) slot = std::make_shared<cloud::CloudService>(service_options(app));
    return slot;
  });
}

void wire_cloud_services(App& app) {
  app.services.start_relay = [](std::shared_ptr<App> a) { cloud::start_relay_loop(cloud_service(*a)); };
  app.services.spawn_snippet_upload = [](App& a) { cloud::spawn_snippet_upload(cloud_service(a)); };
  // The forwarder's upload for a connecting device: the same single-flight run.
  app.services.upload_snippet_snapshot = [](std::shared_ptr<App> a) {
    cloud::spawn_snippet_upload(cloud_service(*a));
  };
}

void register_cloud_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  // The connection diagnostics the cloud card shows: the end of app.log.
  d.sync("diagnostics_text", [a] { return program::diagnostics_text_in(a->data_directory()); });
  d.sync("cloud_status", [a] { return cloud::cloud_status(*cloud_service(*a)); });
  d.sync("cloud_set_enabled", [a](bool enabled) { return cloud::cloud_set_enabled(*cloud_service(*a), enabled); });
  d.sync("cloud_unbind", [a] { return cloud::cloud_unbind(*cloud_service(*a)); });
  d.outside("cloud_enroll", rt::places::cloud_server(), [a](std::string code, std::optional<std::string> name) {
    return cloud::cloud_enroll(*cloud_service(*a), code, std::move(name));
  });
  d.outside("cloud_update_prefs", rt::places::cloud_server(), [a](std::optional<bool> notifications, std::optional<std::int64_t> retention,
                                       std::optional<bool> mail, std::optional<std::string> deepseek_key) {
    return cloud::cloud_update_prefs(*cloud_service(*a), notifications, retention, mail, std::move(deepseek_key));
  });
  d.outside("cloud_server_settings", rt::places::cloud_server(), [a] { return cloud::cloud_server_settings(*cloud_service(*a)); });
  d.outside("cloud_server_devices", rt::places::cloud_server(), [a] { return cloud::cloud_server_devices(*cloud_service(*a)); });
  d.outside("cloud_history", rt::places::cloud_server(), [a](std::optional<std::int64_t> before, std::optional<std::int64_t> limit) {
    // The page's limit is a count: a negative one is refused like any
    // argument of the wrong kind.
    if (limit && *limit < 0) {
      throw Error("invalid args `limit` for command `cloud_history`: invalid value: integer `" +
                  std::to_string(*limit) + "`, expected u64");
    }
    std::optional<std::uint64_t> count;
    if (limit) count = static_cast<std::uint64_t>(*limit);
    return cloud::cloud_history(*cloud_service(*a), before, count);
  });
  d.outside("cloud_history_clear", rt::places::cloud_server(), [a] { return cloud::cloud_history_clear(*cloud_service(*a)); });
  d.outside("cloud_mail_test", rt::places::cloud_server(), [a](std::string user, std::string pass) {
    return cloud::cloud_mail_test(*cloud_service(*a), user, pass);
  });
}

}  // namespace zelto::app
