#pragma once
// The shell on the desktop fakes with a real engine on 127.0.0.1: an App made
// as the program makes it (its commands registered, its slots filled), a page
// that records every event, and a way to call commands as a page does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/start_engine.hpp"
#include "core/files/send_queue.hpp"
#include "platform/fake/desktop.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/fake_queue_engine.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::app::testing {

using namespace std::chrono_literals;

struct PageEvent {
  std::string event;
  json::Value payload;
};

class ShellApp : public ::testing::Test {
 protected:
  ShellApp() = default;
  // `tweak` adjusts the engine's options before it starts (its adapter list).
  explicit ShellApp(std::function<void(EngineOptions&)> tweak) : harness(std::move(tweak)) {}

  void SetUp() override {
    app = std::make_shared<App>(fake.desktop(), harness.runtime);
    app->engine = harness.engine;
    config_path_ = harness.engine->config.with([](Config& c) { return c.path; });
    app->log_fn = log.sink();
    app->services.log = log.sink();
    app->env = program::env_table(env);
    app->data_dir = [this] { return harness.data_dir(); };
    app->send_queue = files::load_send_queue(harness.data_dir(), files::SendQueueOptions{log.sink(), nullptr});
    app->queue_engine = std::make_shared<app::EngineQueue>(harness.engine);
    wire_shell_services(*app);
    register_shell_commands(*app);
    // The management page and the file manager ("queue" goes there alone).
    for (const char* label : {"main", "files"}) {
      app->bridge->attach_page(label, [this, label](std::string frame) {
        json::Value f = json::parse(frame);
        if (f["k"] != "event") return;
        if (std::string(label) == "files" && f["event"] != "queue") return;  // the rest came to "main" too
        std::lock_guard lock(mutex_);
        events_.push_back(PageEvent{f["event"], f["payload"]});
      });
    }
  }

  void TearDown() override {
    // Work still queued for the UI thread holds the App (and the loop itself).
    fake.ui->drain_until([] { return false; }, 50ms);
    // As the program's quit: what holds App lets go of it, so that it goes here.
    if (app) close_app_holds(*app->holds, 30s);
  }

  // Every page event so far (after the UI thread ran what was posted).
  std::vector<PageEvent> events() {
    fake.ui->drain();
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<PageEvent> events_named(const std::string& name) {
    std::vector<PageEvent> out;
    for (auto& e : events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    fake.ui->drain();
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until an event of that name has arrived `count` times.
  bool wait_events(const std::string& name, std::size_t count = 1, std::chrono::milliseconds limit = 10s) {
    return fake.ui->drain_until([&] {
      std::lock_guard lock(mutex_);
      std::size_t n = 0;
      for (auto& e : events_) n += e.event == name;
      return n >= count;
    }, limit);
  }

  // The last "queue" event's entry with this qid, once `ok` holds for it
  // (null when it does not within 30 s).
  json::Value queue_entry(std::uint64_t qid, const std::function<bool(const json::Value&)>& ok) {
    json::Value found;
    fake.ui->drain_until([&] {
      auto q = events_named("queue");
      if (q.empty()) return false;
      for (const auto& item : q.back().payload) {
        if (item["qid"] == qid) found = item;
      }
      return !found.is_null() && ok(found);
    }, 30s);
    return found;
  }

  // Calls a command as a page does without waiting: the answer lands in the
  // slot once the UI thread has run it (fake.ui->drain...).
  using Answer = std::shared_ptr<std::optional<ipc::Outcome>>;
  Answer start_call(const std::string& command, json::Value args = json::Value::object()) {
    auto answer = std::make_shared<std::optional<ipc::Outcome>>();
    ipc::Call c;
    c.label = "main";
    c.command = command;
    c.args = std::move(args);
    c.reply = [answer](ipc::Outcome o) { *answer = std::move(o); };
    app->dispatcher->dispatch_command(std::move(c));
    return answer;
  }

  // Calls a command as a page does and waits for its one answer.
  ipc::Outcome call(const std::string& command, json::Value args = json::Value::object()) {
    return call_as("main", false, command, std::move(args));
  }
  // As call, from the page `label` of a window (else of the page host).
  ipc::Outcome call_as(const std::string& label, bool window, const std::string& command, json::Value args) {
    auto answer = std::make_shared<std::optional<ipc::Outcome>>();
    ipc::Call c;
    c.label = label;
    c.window = window;
    c.command = command;
    c.args = std::move(args);
    c.reply = [answer](ipc::Outcome o) { *answer = std::move(o); };
    app->dispatcher->dispatch_command(std::move(c));
    EXPECT_TRUE(fake.ui->drain_until([&] { return answer->has_value(); }, 30s)) << command << " got no answer";
    return answer->value_or(ipc::Outcome::error("no answer"));
  }
  std::string error_of(const std::string& command, json::Value args = json::Value::object()) {
    ipc::Outcome o = call(command, std::move(args));
    EXPECT_FALSE(o.ok()) << command << " answered " << o.value().dump();
    return o.error_text();
  }
  void expect_ok(const std::string& command, json::Value args = json::Value::object()) {
    ipc::Outcome o = call(command, std::move(args));
    EXPECT_TRUE(o.ok()) << command << ": " << o.error_text();
  }

  // A paired peer with a live session; its PeerConnected is taken from the engine.
  std::unique_ptr<test::ScriptedPeer> connect_peer(const test::PeerIdentity& id) {
    harness.add_peer(id);
    auto p = std::make_unique<test::ScriptedPeer>(id);
    p->connect(harness.port());
    p->client_handshake();
    harness.wait_event<ev::PeerConnected>();
    return p;
  }

  Config config_copy() { return harness.engine->config.with([](Config& c) { return c; }); }
  // config.json where the engine first saved it.
  Config config_on_disk() { return decode_config(test::read_file(config_path_)); }
  // Writes a file, making its folders.
  static void put_file(const std::filesystem::path& p, const std::string& content = "") {
    std::filesystem::create_directories(p.parent_path());
    test::write_file(p, content);
  }

  std::map<std::string, std::string> env;  // set before SetUp runs (in a constructor)
  test::EngineHarness harness;
  platform::fake::FakeDesktop fake = platform::fake::make_fake_desktop();
  test::LogLines log;
  std::shared_ptr<App> app;

 private:
  std::filesystem::path config_path_;
  std::mutex mutex_;
  std::vector<PageEvent> events_;
};

}  // namespace zelto::app::testing
