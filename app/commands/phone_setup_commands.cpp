/*
 * Fills App.services' adb slots and registers the phone set-up page commands. setup_flow gathers
 * what a worker thread needs: adb, a cancel flag, a source of fresh pairing links, a "setup"
 * emitter and the timings. It reaches App only through an AppLink, so detached workers never hold
 * App. App.setup_cancel holds the registered flag: setup_cancel raises and clears it, and
 * autostart_check stays idle while one is registered. The auto-start worker keeps its list of
 * started serials across checks, and end_phone_work stops adb runs and cancels the flow.
 */
#include "app/commands/phone_setup_commands.hpp"

#include <algorithm>
#include <thread>

#include "app/files/jobs.hpp"
#include "app/qr_svg.hpp"
#include "app/state.hpp"
#include "core/adb/mirror.hpp"
#include "core/adb/tool_paths.hpp"
#include "core/adb/wake.hpp"
#include "core/crypto/bytes.hpp"
#include "core/program/panic_log.hpp"
#include "core/program/product.hpp"
#include "core/update/self_update.hpp"

namespace zelto::app {

namespace {

using ipc::Outcome;

// A flow's own thread; it holds what the flow holds (the link, never App).
template <class F>
void on_thread(const char* name, F body) {
  // The thread is detached and never joined, so body must own everything it uses. It is moved into
  // the thread and run through run_thread_body under its name.
  std::thread([name, body = std::move(body)]() mutable { program::run_thread_body(name, body); }).detach();
}

// The sink holds a shared App, so App lives at least as long as the sink.
std::function<void(const std::string&)> stderr_sink(const std::shared_ptr<App>& app) {
  return [app](const std::string& line) { app->stderr_line(line); };
}

ServiceStart as_service_start(const adb::AdbResult& r) { return ServiceStart{r.ok, r.text}; }

}  // namespace

adb::SetupFlow setup_flow(const std::shared_ptr<App>& app, const std::filesystem::path& adb, adb::CancelFlag cancel) {
  adb::SetupFlow flow;
  flow.adb = adb;
  flow.cancel = std::move(cancel);
  // The flow runs on a thread of its own: it reaches App through the link.
  const AppLink link(*app);
  // When App can no longer be reached, the flow gets an empty link instead of failing.
  flow.fresh_link = [link] {
    return link.get([](App& a) { return pairing_uri(*a.engine); }).value_or(std::string());
  };
  flow.emit = [link](std::string_view stage, const std::string& text) {
    link.run([&](App& a) { emit_setup(a, std::string(stage), text); });
  };
  flow.timings = app->adb_timings;
  return flow;
}

Outcome setup_wifi(const std::shared_ptr<App>& app) {
  // A missing adb returns its error before any cancel flag is renewed or any pairing token is
  // issued.
  auto adb = adb::find_adb(get_settings(*app->engine).adb_path, app->env);
  if (auto* error = std::get_if<std::string>(&adb)) return Outcome::error(*error);
  adb::CancelFlag flag = renew_setup_cancel(*app);

  std::vector<std::string> ips = local_ipv4s(*app->engine);
  // The password is a pairing token that lasts WIFI_PASSWORD_LIFETIME_S. The service name mixes
  // this PC's IPv4 addresses with 16 fresh random bytes, and the QR code carries both.
  std::string password = issue_pair_token(*app->engine, adb::WIFI_PASSWORD_LIFETIME_S);
  crypto::Bytes random = crypto::random_bytes(16);
  std::string service_name = adb::wifi_service_name(ips, random);
  std::string svg = qr_svg(adb::wifi_qr_text(service_name, password));

  // The hint is shared between the worker and App.adb_pairing, so the adb_pair_hint slot writes
  // into the same guarded hint that the worker reads.
  adb::WifiPairing pairing{service_name, std::make_shared<rt::Guarded<adb::PairHint>>()};
  app->adb_pairing.set(pairing);

  adb::SetupFlow flow = setup_flow(app, std::get<std::filesystem::path>(adb), flag);
  // The worker is started, and the QR code is answered at once, before the worker has done
  // anything.
  on_thread("wifi setup", [flow, service_name, password, hint = pairing.hint] {
    adb::wifi_setup_worker(flow, service_name, password, hint);
  });
  return Outcome(json::Value{{"svg", svg}});
}

void setup_cancel(App& app) {
  // The slot is swapped for null under its guard and the flag is raised after. A second cancel
  // finds null and does nothing.
  auto flag = app.setup_cancel.with([](adb::CancelFlag& slot) { return std::exchange(slot, nullptr); });
  if (flag) *flag = true;
}

// An explicit preset overrides the stored quality. With no peer given, the first live session is
// used, and an empty session list fails as not connected.
Outcome mirror(App& app, const std::optional<std::string>& peer, const std::optional<std::string>& preset) {
  Settings settings = get_settings(*app.engine);
  auto scrcpy = adb::find_scrcpy(settings.scrcpy_path, app.env);
  if (!scrcpy) return Outcome::error(std::string(SCRCPY_NOT_FOUND));
  std::vector<ConnectedPeer> live = connected_peers(*app.engine);
  auto session = peer ? std::find_if(live.begin(), live.end(), [&](const ConnectedPeer& p) { return p.id == *peer; })
                      : live.begin();
  if (session == live.end()) return Outcome::error(std::string(PHONE_NOT_CONNECTED));
  const std::string quality = preset ? *preset : settings.mirror_quality;
  // The scrcpy_args slot answers an error text on failure and none once scrcpy is started.
  if (auto error = app.services.scrcpy_args(*scrcpy, session->addr, quality))
    return Outcome::error("启动 scrcpy 失败：" + *error);
  return Outcome(json::Value(session->addr));
}

json::Value apk_qr(const update::Options& opts) {
  // The update endpoint is the fallback. It is replaced only when the manifest is fetched and
  // names a download page, so a failed fetch still gives a usable code.
  std::string url = opts.api_base + "/v1/update";
  auto manifest = update::fetch_update_manifest(opts);
  if (manifest.ok()) {
    if (auto page = update::download_page(*manifest.value)) url = std::move(*page);
  }
  return json::Value{{"apk", "Zelto-" + std::string(program::VERSION) + ".apk"}, {"svg", qr_svg(url)}, {"url", url}};
}

void tray_service_start(App& app, const std::optional<std::string>& adb_path) {
  auto adb = adb::locate_adb(adb_path, app.env);
  // A missing adb becomes a failed result carrying the help text. A success is titled with the
  // product's name.
  adb::AdbResult r = adb ? adb::start_service_all(*adb) : adb::AdbResult{false, std::string(adb::ADB_MISSING_HELP)};
  app.message_box(r.ok ? std::string(program::PRODUCT_NAME) : "启动失败", r.text);
}

void autostart_check(App& app, std::vector<std::string>& started) {
  Engine& engine = *app.engine;
  Settings settings = get_settings(engine);
  std::vector<Peer> peers = list_peers(engine);
  // Peers whose app field is set are left out of the offline test.
  std::erase_if(peers, [](const Peer& p) { return p.app.has_value(); });
  std::vector<ConnectedPeer> live = connected_peers(engine);
  bool offline = std::any_of(peers.begin(), peers.end(), [&](const Peer& p) {
    return std::none_of(live.begin(), live.end(), [&](const ConnectedPeer& c) { return c.id == p.id; });
  });
  bool flow_registered = app.setup_cancel.with([](const adb::CancelFlag& f) { return f != nullptr; });
  // When no peer is offline, auto_adb is off, or a flow is registered, started is cleared. Every
  // ready device is then started again the next time the conditions hold.
  if (!offline || !settings.auto_adb || flow_registered) {
    started.clear();
    return;
  }
  auto adb = adb::locate_adb(settings.adb_path, app.env);
  // Without adb, started is kept as it is.
  if (!adb) return;
  std::vector<std::string> ready = adb::ready_serials(*adb);
  // Serials that are no longer ready are dropped, so a device that comes back gets the service
  // started again.
  std::erase_if(started, [&](const std::string& s) { return std::find(ready.begin(), ready.end(), s) == ready.end(); });
  for (const std::string& serial : ready) {
    if (std::find(started.begin(), started.end(), serial) != started.end()) continue;
    // A failure is tried again at the next check.
    if (adb::start_phone_service(*adb, serial).ok) started.push_back(serial);
  }
}

void service_autostart_worker(AppLink app, adb::AdbTimings timings) {
  std::vector<std::string> started;
  for (;;) {
    // The sleep comes first, so the first check runs one period after the start. started survives
    // between checks.
    std::this_thread::sleep_for(timings.autostart_period);
    // App is held for one check only; none starts once the quit has begun.
    if (!app.run([&](App& a) { autostart_check(a, started); })) return;
  }
}

void end_phone_work(App& app) {
  // adb runs are stopped before the flow is cancelled, so a flow that notices its flag starts no
  // new run.
  app.child_stop->request();
  setup_cancel(app);
}

void wire_phone_setup(App& app) {
  // The quit ends every adb run through this stopper.
  adb::tie_adb_runs(app.child_stop);
  Services& s = app.services;
  s.usb_setup = [](std::shared_ptr<App> a, std::filesystem::path adb, std::shared_ptr<std::atomic<bool>> cancel) {
    adb::usb_setup_worker(setup_flow(a, adb, std::move(cancel)));
  };
  s.start_phone_service_adb = [](std::filesystem::path adb) { return as_service_start(adb::start_service_all(adb)); };
  s.adb_wake_thread = [](std::shared_ptr<App> a, std::string addr, std::optional<std::string> adb_path) {
    adb::wake_worker(addr, adb_path, a->env, stderr_sink(a));
  };
  s.scrcpy_args = [](const std::filesystem::path& scrcpy, const std::string& addr, const std::string& quality) {
    return adb::scrcpy_args(scrcpy, addr, quality);
  };
  s.adb_pair_hint = [](App& a, const ev::AdbPairHint& hint) {
    // The pairing is copied out first: its hint has a lock of its own.
    std::optional<adb::WifiPairing> pairing = a.adb_pairing.copy();
    if (pairing) adb::take_pair_hint(*pairing, hint.name, hint.ip, hint.pair_port, hint.connect_port);
  };
  s.tray_adb_thread = [](std::shared_ptr<App> a, std::optional<std::string> adb_path) {
    tray_service_start(*a, adb_path);
  };
  s.setup_adb_thread = [](std::shared_ptr<App> a, std::string serial) {
    // The lookup's result, an error or a path, goes to the worker as it is. The link source holds
    // the engine only.
    auto adb = adb::find_adb(get_settings(*a->engine).adb_path, a->env);
    std::shared_ptr<Engine> engine = a->engine;
    adb::cli_setup_worker(adb, serial, [engine] { return pairing_uri(*engine); }, stderr_sink(a));
  };
  // The auto-start runs for the whole process on a thread of its own that
  // holds App only between checks, so the starter's thread ends at once.
  s.usb_forwarding_thread = [](std::shared_ptr<App> a) {
    // Only the link and the timings are copied into the thread, so the slot returns at once and
    // holds no App between checks.
    AppLink link(*a);
    adb::AdbTimings timings = a->adb_timings;
    on_thread("service auto-start", [link, timings] { service_autostart_worker(link, timings); });
  };
}

void register_phone_setup_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  // setup_wifi takes a shared App, hence shared_from_this.
  d.sync("setup_wifi", [a] { return setup_wifi(a->shared_from_this()); });
  d.sync("setup_cancel", [a] { setup_cancel(*a); });
  d.sync("mirror", [a](std::optional<std::string> peer, std::optional<std::string> preset) {
    return mirror(*a, peer, preset);
  });
  // The manifest is fetched on the update check's thread: the page shows its
  // placeholder meanwhile, and the rest of the program answers at once.
  d.async("apk_qr", [a] {
    // The options are copied in when the command is called, so the answer job needs nothing from
    // App.
    std::function<Outcome()> answer = [opts = update_options(*a)] { return Outcome(apk_qr(opts)); };
    return run_update_check(a->updates, std::move(answer));
  });
}

}  // namespace zelto::app
