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
  // The hooks run on the outside pool and the service's toast thread too,
  // which may outlive App: they reach it through the link, one step each.
  const AppLink link(app);
  cloud::CloudServiceOptions o;
  if (!app.engine) throw Error("engine not started");
  o.config = std::shared_ptr<rt::Guarded<Config>>(app.engine, &app.engine->config);
  o.env.endpoints = cloud::relay_endpoints_from_env(app.env);
  o.env.trust = cloud::trust_from_env(app.env);
  o.hooks.log = [link](std::string_view line) { link.run([&](App& a) { a.log(line); }); };
  o.hooks.emit = [link](const std::string& event, const json::Value& payload) {
    link.run([&](App& a) { a.emit(event, payload); });
  };
  // The program's one notification worker shows it and logs a failure.
  o.hooks.show_toast = [link](const std::string& title,
                              const std::vector<std::string>& lines) -> std::optional<std::string> {
    link.run([&](App& a) { queue_toast_or_log(a, title, lines); });
    return std::nullopt;
  };
  o.hooks.apply_remote_clip_text = [link](const std::string& text) {
    link.run([&](App& a) {
      if (a.clip) clip::apply_remote_clip_text(*a.clip, text);
    });
  };
  o.hooks.list_snippets = [link] {
    return link
        .get([](App& a) { return a.snippets ? snippets::list_snippets(*a.snippets) : std::vector<Snippet>{}; })
        .value_or(std::vector<Snippet>{});
  };
  o.hooks.merge_remote_snippet = [link](const Snippet& s) {
    return link.get([&](App& a) { return a.snippets && snippets::merge_remote_snippet(*a.snippets, s); })
        .value_or(false);
  };
  o.executor = app.runtime.executor();
  // Snippet uploads and the inbox ask the server: they wait on the outside.
  o.pool = app.runtime.outside().executor(rt::places::cloud_server().key);
  return o;
}

// The enrolment waits on the server on the outside pool; the relay restarts
// from here, on the runtime, never from the pool's thread (which may outlive it).
net::awaitable<ipc::Outcome> cloud_enroll_command(std::shared_ptr<cloud::CloudService> cloud, std::string code,
                                                  std::optional<std::string> name) {
  auto enroll = [cloud, code, name] { return cloud::cloud_enroll_request(*cloud, code, name); };
  json::Value out = co_await rt::run_outside(rt::places::cloud_server(), std::move(enroll));
  cloud::restart_relay(*cloud);
  co_return ipc::Outcome(std::move(out));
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
  App* a = &app;  // the UI thread's handlers
  const AppLink link(app);
  ipc::Dispatcher& d = *app.dispatcher;
  // The jobs on the outside pool take the service in one short step and hold
  // it, never App, while they wait for the server.
  auto service = [link] {
    std::optional<std::shared_ptr<cloud::CloudService>> s = link.get([](App& live) { return cloud_service(live); });
    if (!s) throw Error(std::string(QUITTING_TEXT));
    return *s;
  };
  // The connection diagnostics the cloud card shows: the end of app.log.
  d.sync("diagnostics_text", [a] { return program::diagnostics_text_in(a->data_directory()); });
  d.sync("cloud_status", [a] { return cloud::cloud_status(*cloud_service(*a)); });
  d.sync("cloud_set_enabled", [a](bool enabled) { return cloud::cloud_set_enabled(*cloud_service(*a), enabled); });
  d.sync("cloud_unbind", [a] { return cloud::cloud_unbind(*cloud_service(*a)); });
  d.async("cloud_enroll", [a](std::string code, std::optional<std::string> name) {
    return cloud_enroll_command(cloud_service(*a), std::move(code), std::move(name));
  });
  d.outside("cloud_update_prefs", rt::places::cloud_server(), [service](std::optional<bool> notifications, std::optional<std::int64_t> retention,
                                       std::optional<bool> mail, std::optional<std::string> deepseek_key) {
    return cloud::cloud_update_prefs(*service(), notifications, retention, mail, std::move(deepseek_key));
  });
  d.outside("cloud_server_settings", rt::places::cloud_server(), [service] { return cloud::cloud_server_settings(*service()); });
  d.outside("cloud_server_devices", rt::places::cloud_server(), [service] { return cloud::cloud_server_devices(*service()); });
  d.outside("cloud_history", rt::places::cloud_server(), [service](std::optional<std::int64_t> before, std::optional<std::int64_t> limit) {
    // The page's limit is a count: a negative one is refused like any
    // argument of the wrong kind.
    if (limit && *limit < 0) {
      throw Error("invalid args `limit` for command `cloud_history`: invalid value: integer `" +
                  std::to_string(*limit) + "`, expected u64");
    }
    std::optional<std::uint64_t> count;
    if (limit) count = static_cast<std::uint64_t>(*limit);
    return cloud::cloud_history(*service(), before, count);
  });
  d.outside("cloud_history_clear", rt::places::cloud_server(), [service] { return cloud::cloud_history_clear(*service()); });
  d.outside("cloud_mail_test", rt::places::cloud_server(), [service](std::string user, std::string pass) {
    return cloud::cloud_mail_test(*service(), user, pass);
  });
}

}  // namespace zelto::app
