#pragma once
// The shell on fake desktop facilities: an App over a private data folder, a
// started runtime, every log line recorded, short timings, handlers installed.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/wiring.hpp"
#include "core/config/config.hpp"
#include "core/json/reader.hpp"
#include "core/rt/runtime.hpp"
#include "platform/fake/desktop.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

struct AppFixture {
  explicit AppFixture(bool display = true) : fake(platform::fake::make_fake_desktop(display)) {
    runtime.start();
    app = std::make_shared<app::App>(fake.desktop(), runtime);
    const std::filesystem::path data = tmp / "data";
    app->data_dir = [data] { return data; };
    // Detached threads of the app may log after the fixture is gone: the
    // lines live as long as the app does.
    app->log_fn = [sink = sink](std::string_view line) {
      std::lock_guard lock(sink->mutex);
      sink->lines.emplace_back(line);
    };
    app->env = program::env_table({{"XDG_CACHE_HOME", (tmp / "cache").string()}, {"HOME", (tmp / "home").string()}});
    app->guard_dir = tmp / "guard";
    std::filesystem::create_directories(app->guard_dir);
    ::chmod(app->guard_dir.c_str(), 0700);
    app->engine_start.bind_address = "127.0.0.1";
    app->engine_start.port = 0;
    app->engine_start.start_dialer = false;
    app->engine_start.diagnostics = [](const std::string&) {};
    app->timings.trim_delay = std::chrono::milliseconds(20);
    app->timings.send_wait_period = std::chrono::milliseconds(20);
    app::wire_services(*app);
    app::install_window_handlers(app);
    app::install_tray_handlers(app);
  }

  // As the program's quit: no outside job or thread of its own takes App any
  // more, and those that hold it are waited for, so that App goes here.
  ~AppFixture() {
    if (app) app::close_app_holds(*app->holds, std::chrono::seconds(30));
  }

  // Calls `command` through the dispatcher as the page of window `label`
  // does, and waits (running the loop) for its answer.
  app::ipc::Outcome call_command(const std::string& command, const std::string& args = "{}",
                                 const std::string& label = "main") {
    auto out = std::make_shared<std::optional<app::ipc::Outcome>>();
    app::ipc::Call call;
    call.label = label;
    call.command = command;
    call.args = json::parse(args);
    call.reply = [out](app::ipc::Outcome o) { *out = std::move(o); };
    app->post_ui([d = app->dispatcher, call = std::move(call)]() mutable { d->dispatch_command(std::move(call)); });
    const bool answered = fake.ui->drain_until([&] { return out->has_value(); });
    return answered ? std::move(**out) : app::ipc::Outcome::error("no answer to " + command);
  }

  // A phone paired with the app's engine, connected and past its handshake.
  // Without `record` it keeps nothing of what it is sent.
  std::unique_ptr<ScriptedPeer> connect_phone(const std::string& name, bool record = true) {
    PeerIdentity id = PeerIdentity::fresh(name, "android");
    app->engine->config.with([&](Config& c) {
      upsert_peer(c, id.peer_record());
      save_config(c);
    });
    auto peer = std::make_unique<ScriptedPeer>(id);
    peer->set_recording(record);
    peer->connect(app->engine->port);
    peer->client_handshake();
    return peer;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(sink->mutex);
    return sink->lines;
  }
  bool logged(const std::string& line) {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
  std::size_t count(const std::string& line) {
    std::size_t n = 0;
    for (const std::string& l : lines()) n += l == line;
    return n;
  }

  struct Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  TempDir tmp;
  platform::fake::FakeDesktop fake;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  rt::Runtime runtime;
  std::shared_ptr<app::App> app;
};

}  // namespace zelto::test
