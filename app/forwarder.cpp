#include "app/forwarder.hpp"

#include <thread>

#include "app/desktop/notifications.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "app/files/jobs.hpp"
#include "app/state.hpp"
#include "core/adb/tool_paths.hpp"
#include "core/engine/broadcast.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/program/panic_log.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/os_error.hpp"

namespace zelto::app {

namespace {

constexpr std::size_t TRANSFER_LIST_LIMIT = 20;
constexpr std::size_t NOTIF_APPS_LIMIT = 30;
// The engine lets only a few code pairings wait at once; a list longer than
// this holds requests whose end was never reported, so the oldest go.
constexpr std::size_t PAIR_REQUESTS_LIMIT = 16;

// A short-lived thread for work that may block; it holds App for its run
// through the link (the quit waits for it a while, see run_detached).
void on_thread(App& app, const char* name, std::function<void(App&)> body) {
  run_detached(name, AppLink(app), std::move(body));
}

std::string device_label(App& app, const std::string& peer) {
  for (const Peer& p : list_peers(*app.engine)) {
    if (p.id == peer) return p.display_name();
  }
  return "手机";
}

// Senders of the live sessions of other PCs without `app`, but `except`.
std::vector<SessionSender> pc_senders(Engine& engine, const std::optional<std::string>& only,
                                      const std::optional<std::string>& except) {
  return engine.sessions.with([&](std::map<std::string, Session>& sessions) {
    std::vector<SessionSender> out;
    for (auto& [id, s] : sessions) {
      if ((only && id != *only) || (except && id == *except)) continue;
      if (s.platform != "windows" || s.app) continue;
      out.push_back(s.sender);
    }
    return out;
  });
}

void update_transfer_list(App& app, const std::string& id, const json::Value& value) {
  app.transfers.with([&](std::vector<json::Value>& list) {
    std::erase_if(list, [&](const json::Value& e) {
      return e.is_object() && e.contains("id") && e["id"].is_string() && e["id"] == id;
    });
    list.insert(list.begin(), value);
    if (list.size() > TRANSFER_LIST_LIMIT) list.resize(TRANSFER_LIST_LIMIT);
  });
}

bool is_request(const json::Value& entry, std::uint64_t req) {
  if (!entry.is_object() || !entry.contains("req")) return false;
  const json::Value& r = entry["req"];
  if (r.is_number_unsigned()) return r.get<std::uint64_t>() == req;
  return r.is_number_integer() && r.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(r.get<std::int64_t>()) == req;
}

void add_pair_request(App& app, std::uint64_t req, const json::Value& value) {
  app.pair_requests.with([&](std::vector<json::Value>& list) {
    std::erase_if(list, [&](const json::Value& entry) { return is_request(entry, req); });
    list.push_back(value);
    if (list.size() > PAIR_REQUESTS_LIMIT)
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - PAIR_REQUESTS_LIMIT));
  });
}

// A request past the log's few of the period: its count goes into one line
// when the period ends.
void report_unlogged_requests(const std::weak_ptr<App>& weak) {
  auto app = weak.lock();
  if (!app) return;
  const std::uint64_t n = app->pair_prompts.with([](PairPrompts& p) { return p.due(); });
  if (n > 0)
    app->log("[pair] " + std::to_string(n) + " more request" + (n == 1 ? "" : "s") + " not logged one by one");
}

void on_sms(const std::shared_ptr<App>& app, ev::Sms sms) {
  // Only a code of digits and letters goes onto the clipboard or into the
  // toast as a code; anything else in its place counts as no code.
  if (sms.code && !text::is_sms_code(*sms.code)) sms.code.reset();
  Settings settings = get_settings(*app->engine);
  // The code is the phone's clip: it is not sent back to the phone it came from.
  if (sms.code && settings.copy_sms_codes) app->services.copy_phone_text(*app, *sms.code);
  if (!settings.phone_notifications) return;
  ToastText toast = sms_toast(sms, settings.copy_sms_codes, device_label(*app, sms.peer));
  queue_toast_lines(*app, std::move(toast.title), std::move(toast.lines));
}

void on_phone_notification(const std::shared_ptr<App>& app, const ev::PhoneNotification& n) {
  app->notif_apps.with([&](std::vector<std::pair<std::string, std::string>>& apps) {
    std::erase_if(apps, [&](const auto& p) { return p.first == n.pkg; });
    apps.insert(apps.begin(), {n.pkg, n.app});
    if (apps.size() > NOTIF_APPS_LIMIT) apps.resize(NOTIF_APPS_LIMIT);
  });
  Settings settings = get_settings(*app->engine);
  if (!settings.phone_notifications) return;
  if (std::find(settings.muted_apps.begin(), settings.muted_apps.end(), n.pkg) != settings.muted_apps.end()) return;
  std::string title = n.title.empty() ? n.app : n.app + " · " + n.title;
  queue_phone_notification(*app, settings.skip_running_apps, n.pkg, std::move(title), n.text);
}

// Automatic mirroring of a phone that connected: only an Android device
// without `app`, and only the one that connected.
void mirror_on_connect(App& app, const ev::PeerConnected& e) {
  Settings settings = get_settings(*app.engine);
  if (!settings.mirror_auto) return;
  auto scrcpy = adb::find_scrcpy(settings.scrcpy_path, app.env);
  if (!scrcpy) return;
  auto peer = find_peer_copy(*app.engine, e.id);
  if (!peer || peer->platform != "android" || peer->app) return;
  if (auto error = app.services.scrcpy_args(*scrcpy, e.addr, settings.mirror_quality))
    app.log("[mirror] " + *error);
  else
    app.log("[mirror] opened " + e.addr + " (" + settings.mirror_quality + ")");
}

net::awaitable<void> run_later(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  net::steady_timer timer(co_await net::this_coro::executor, delay);
  co_await timer.async_wait(net::use_awaitable);
  fn();
}

}  // namespace

void drop_pair_request(App& app, std::optional<std::uint64_t> req) {
  if (!req) return;
  app.pair_requests.with(
      [&](std::vector<json::Value>& list) { std::erase_if(list, [&](const json::Value& e) { return is_request(e, *req); }); });
}

void on_pair_answered(App& app, std::uint64_t req) {
  drop_pair_request(app, req);
  app.pair_prompts.with([](PairPrompts& p) { p.answered(); });
  refresh_tray_tooltip(app);
}

LinkGate::Options link_gate_options(App& app) {
  App* a = &app;  // App outlives the gate it holds
  LinkGate::Options o;
  o.limits = app.limits.links;
  o.start = opener_start(app.opener);
  o.log = [a](std::string_view line) { a->log(line); };
  o.later = [ex = app.runtime.executor()](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    rt::spawn(ex, run_later(delay, std::move(fn)), "open-url report");
  };
  return o;
}

ToastText sms_toast(const ev::Sms& sms, bool copy_codes, const std::string& device) {
  std::string sender = sms.source ? *sms.source : sms.from ? *sms.from : "短信";
  std::string from_line = sender + " · 来自" + device;
  ToastText t;
  if (sms.code && !sms.body) {
    t.title = "验证码 " + *sms.code;
    t.lines = {from_line};
    if (copy_codes) t.lines.push_back("已复制到剪贴板");
  } else if (sms.code && sms.body) {
    t.title = copy_codes ? sender + " · 验证码 " + *sms.code + " 已复制" : sender;
    t.lines = {*sms.body};
  } else if (sms.body) {
    t.title = sender;
    t.lines = {*sms.body};
  } else {
    t.title = sender;
    t.lines = {from_line};
  }
  std::erase_if(t.lines, [](const std::string& l) { return l.empty(); });
  return t;
}

bool is_job_transfer(App& app, const std::string& transfer) {
  if (app.job_ctl.with([&](const std::set<std::string>& s) { return s.count(transfer) > 0; })) return true;
  return app.engine->started_transfers.with([&](const std::set<std::string>& s) { return s.count(transfer) > 0; });
}

namespace {

// Pairing events: their log lines and whether the window comes back.
PairPrompts::Step log_pairing(const std::shared_ptr<App>& app_ptr, const Event& event) {
  App& app = *app_ptr;
  PairPrompts::Step prompt;
  if (auto* e = std::get_if<ev::PairRequest>(&event)) {
    const auto now = app.steady_clock->now();
    prompt = app.pair_prompts.with([&](PairPrompts& p) { return p.request(now, app.limits.pair_prompts); });
    if (prompt.log) {
      app.pair_prompts.with([&](PairPrompts& p) { p.logged(e->req); });
      app.log("[pair] request req=" + std::to_string(e->req) + " from " + e->name + " (" + e->platform +
              ") code=" + e->code);
    }
    if (prompt.report_at) {
      std::weak_ptr<App> weak = app_ptr;
      auto report = [weak] { report_unlogged_requests(weak); };
      if (app.later)
        app.later(*prompt.report_at - now, std::move(report));
      else
        rt::spawn(app.runtime.executor(), run_later(*prompt.report_at - now, std::move(report)),
                  "pairing request report");
    }
    if (app.env("ZORVIK_AUTO_ACCEPT_PAIR")) {
      answer_pair_request(*app.engine, e->req, true);
      app.log("[pair] auto accepted");
    }
  } else if (auto* e = std::get_if<ev::Paired>(&event)) {
    app.log("[pair] paired " + e->name + " (" + e->id + ")");
  } else if (auto* e = std::get_if<ev::PairFailed>(&event)) {
    // A flood of requests that end at once costs no more lines than its requests.
    if (app.pair_prompts.with([&](PairPrompts& p) { return p.failure_logged(e->req); }))
      app.log("[pair] failed: " + e->reason);
  }
  return prompt;
}

// A device that comes: the send queue drains to it and a PC gets this PC's
// snippets; one that goes puts its unfinished queue entries back.
void on_presence(const std::shared_ptr<App>& app_ptr, const Event& event) {
  App& app = *app_ptr;
  if (auto* e = std::get_if<ev::PeerConnected>(&event)) {
    app.log("[peer] connected " + e->name + " " + e->addr + " (" + e->id + ")");
    if (app.send_queue && app.queue_engine)
      files::spawn_drain(app.runtime.executor(), app.send_queue, app.queue_engine, e->id);
    std::vector<Snippet> snippets = app.services.list_snippets(app);
    for (SessionSender& sender : pc_senders(*app.engine, e->id, std::nullopt)) {
      for (const Snippet& s : snippets) spawn_broadcast(sender, s);
    }
    if (app.services.upload_snippet_snapshot)
      on_thread(app, "snippet upload", [](App& a) { a.services.upload_snippet_snapshot(a.shared_from_this()); });
  } else if (auto* e = std::get_if<ev::PeerDisconnected>(&event)) {
    if (app.send_queue) files::requeue_sending(*app.send_queue, e->id);
    app.log("[peer] disconnected " + e->id);
  }
}

// The send queue's entries end or retry with their transfer. Received files
// never belong to it.
void settle_send_queue(App& app, const Event& event) {
  if (auto* e = std::get_if<ev::FileDone>(&event)) {
    if (app.send_queue && !e->incoming) files::finish_queued_transfer(*app.send_queue, e->id, e->name);
  } else if (auto* e = std::get_if<ev::FileFailed>(&event)) {
    if (app.send_queue) files::retry_queued_transfer(*app.send_queue, e->id, e->name, e->reason);
  }
}

// The list of pending requests, the window, and the set-up flow a pairing ends.
void answer_pairing(const std::shared_ptr<App>& app_ptr, const Event& event, const json::Value& value,
                    const PairPrompts::Step& prompt) {
  App& app = *app_ptr;
  if (auto* e = std::get_if<ev::PairRequest>(&event)) {
    add_pair_request(app, e->req, value);
    // Past the first few, the pending list and the tray tell of requests.
    if (prompt.show) app.post_ui([app_ptr] { show_main_window(*app_ptr); });
  } else if (auto* e = std::get_if<ev::PairFailed>(&event)) {
    drop_pair_request(app, e->req);
  } else if (auto* e = std::get_if<ev::Paired>(&event)) {
    drop_pair_request(app, e->req);
    auto flag = app.setup_cancel.with([](std::shared_ptr<std::atomic<bool>>& f) { return std::exchange(f, nullptr); });
    if (flag) *flag = true;
    emit_setup(app, "done", "已与「" + e->name + "」配对");
  }
}

// A transfer's progress and end: a file job's go to its queue entry, which the
// pages read instead (false); the others to the transfer list.
bool list_transfer(App& app, const Event& event, const json::Value& value) {
  if (auto* e = std::get_if<ev::FileProgress>(&event)) {
    if (is_job_transfer(app, e->id)) {
      bool found = app.jobs.with([&](std::deque<JobEntry>& jobs) {
        for (auto& j : jobs) {
          if (j.transfer == e->id) {
            j.bytes_current = e->done;
            return true;
          }
        }
        return false;
      });
      if (found) emit_queue(app);
      return false;
    }
    update_transfer_list(app, e->id, value);
  } else if (auto* e = std::get_if<ev::FileDone>(&event)) {
    if (is_job_transfer(app, e->id)) return false;
    update_transfer_list(app, e->id, value);
  } else if (auto* e = std::get_if<ev::FileFailed>(&event)) {
    if (is_job_transfer(app, e->id)) return false;
    update_transfer_list(app, e->id, value);
  }
  return true;
}

// What a device asks of this PC or tells it: snippets, ADB, links, SMS,
// notifications.
void act_for_device(const std::shared_ptr<App>& app_ptr, const Event& event) {
  App& app = *app_ptr;
  if (auto* e = std::get_if<ev::SnippetSync>(&event)) {
    SnippetMerge merge = app.services.merge_remote_snippet(app, e->snippet);
    if (merge.error) app.log("[snippet] merge failed: " + *merge.error);
    if (merge.changed) {
      const Snippet& relayed = merge.stored ? *merge.stored : e->snippet;  // as this PC keeps it
      for (SessionSender& sender : pc_senders(*app.engine, std::nullopt, e->peer)) spawn_broadcast(sender, relayed);
      app.emit("snippetsChanged", json::Value::object());
      app.emit("clipHistory", json::Value::object());
    }
  } else if (auto* e = std::get_if<ev::AdbWake>(&event)) {
    std::optional<std::string> adb_path = get_settings(*app.engine).adb_path;
    std::string addr = e->addr;
    if (app.services.adb_wake_thread)
      on_thread(app, "adb wake", [addr, adb_path](App& a) {
        a.services.adb_wake_thread(a.shared_from_this(), addr, adb_path);
      });
    else
      app.services.adb_wake_thread(app_ptr, addr, adb_path);  // reports the missing part once
  } else if (auto* e = std::get_if<ev::AdbPairHint>(&event)) {
    // The name comes from any device on the LAN, unpaired too: one clean line.
    program::stderr_line("[pair] " + text::clean_text(e->name) + " at " + e->ip + ":" + std::to_string(e->pair_port) +
                         " (connect " +
                         (e->connect_port ? "Some(" + std::to_string(*e->connect_port) + ")" : std::string("None")) +
                         ")");
    app.services.adb_pair_hint(app, *e);
  } else if (auto* e = std::get_if<ev::OpenUrl>(&event)) {
    if (app.links) app.links->open(e->from, e->url);
  } else if (auto* e = std::get_if<ev::Sms>(&event)) {
    on_sms(app_ptr, *e);
  } else if (auto* e = std::get_if<ev::PhoneNotification>(&event)) {
    on_phone_notification(app_ptr, *e);
  }
}

// The tray's tooltip counts devices and pending requests; a phone that
// connects may open its mirror.
void refresh_shell(App& app, const Event& event) {
  if (std::holds_alternative<ev::PeerConnected>(event) || std::holds_alternative<ev::PeerDisconnected>(event) ||
      std::holds_alternative<ev::Paired>(event) || std::holds_alternative<ev::PairRequest>(event) ||
      std::holds_alternative<ev::PairFailed>(event)) {
    if (app.send_queue && app.queue_engine) refresh_tray_tooltip(app);
  }
  if (auto* e = std::get_if<ev::PeerConnected>(&event)) mirror_on_connect(app, *e);
}

// The event as the pages read it: a failed transfer's reason in the user's
// reading (user_text), with the system's text as its "detail".
json::Value page_event(const Event& event) {
  json::Value value = event_to_json_or_null(event);
  if (auto* e = std::get_if<ev::FileFailed>(&event)) {
    UserText shown = user_text(e->reason);
    value["reason"] = shown.text;
    if (!shown.detail.empty()) value["detail"] = shown.detail;
  }
  return value;
}

}  // namespace

// The order matters: the log and the send queue see an event before the lists
// the pages read, and the pages see it last, once the program has acted on it.
void on_engine_event(const std::shared_ptr<App>& app_ptr, Event event) {
  App& app = *app_ptr;
  if (std::holds_alternative<ev::Clip>(event)) return;  // the clipboard's own
  const json::Value value = page_event(event);
  on_presence(app_ptr, event);
  const PairPrompts::Step prompt = log_pairing(app_ptr, event);
  settle_send_queue(app, event);
  answer_pairing(app_ptr, event, value, prompt);
  if (!list_transfer(app, event, value)) return;
  act_for_device(app_ptr, event);
  refresh_shell(app, event);
  app.emit("engine", value);
}

}  // namespace zelto::app
