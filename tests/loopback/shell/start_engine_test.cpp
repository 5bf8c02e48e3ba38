// The program's start of the engine: the one-time settings migration, the
// file host, and a restart on the same port while old connections linger.
#include <gtest/gtest.h>

#include "core/engine/network.hpp"
#include "core/files/send_queue.hpp"
#include "core/shell/start_engine.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

shell::StartOptions options_for(const TempDir& dir, std::uint16_t port = 0) {
  shell::StartOptions o;
  o.engine.bind_address = "127.0.0.1";
  o.engine.port = port;
  o.engine.data_dir = dir / "data";
  o.engine.start_dialer = false;
  o.engine.diagnostics = [](const std::string&) {};
  o.queue = files::load_send_queue(dir / "data", files::SendQueueOptions{[](std::string_view) {}, nullptr});
  o.watcher.folders = [] { return std::vector<std::filesystem::path>{}; };
  o.log = [](std::string_view) {};
  return o;
}

}  // namespace

TEST(StartEngine, FirstStartMigratesOnce) {
  TempDir dir;
  {
    rt::Runtime runtime;
    runtime.start();
    auto started = shell::start_engine(runtime, options_for(dir));
    Settings s = get_settings(*started.engine);
    EXPECT_TRUE(s.win_v_takeover);
    EXPECT_TRUE(s.compact_shell_migrated);
    Config on_disk = decode_config(read_file(dir / "data" / "config.json"));
    EXPECT_TRUE(on_disk.settings.win_v_takeover);
    EXPECT_TRUE(on_disk.settings.compact_shell_migrated);
    // The user switches the takeover off again.
    started.engine->config.with([](Config& c) {
      c.settings.win_v_takeover = false;
      save_config(c);
    });
  }
  rt::Runtime runtime;
  runtime.start();
  auto again = shell::start_engine(runtime, options_for(dir));
  EXPECT_FALSE(get_settings(*again.engine).win_v_takeover);  // a migrated start leaves it as stored
}

TEST(StartEngine, MigrationSaveFailureKeepsTheValuesInMemory) {
  TempDir dir;
  write_file(dir / "blocked", "a file where the data folder should be");
  Config c = decode_config(R"({"device_id":"0123456789abcdef","name":"PC"})");
  c.path = dir / "blocked" / "config.json";  // every save fails
  rt::Runtime runtime;
  Engine engine(runtime, EngineOptions{}, c);
  EXPECT_NO_THROW(shell::migrate_settings(engine));
  Settings s = get_settings(engine);
  EXPECT_TRUE(s.win_v_takeover);
  EXPECT_TRUE(s.compact_shell_migrated);
}

TEST(StartEngine, RestartOnTheSamePortWhileConnectionsLinger) {
  TempDir dir;
  std::uint16_t port = 0;
  {
    rt::Runtime runtime;
    runtime.start();
    auto started = shell::start_engine(runtime, options_for(dir));
    port = started.engine->port;
    // The server closes first (the probe), so its side of the connection waits in TIME_WAIT.
    ScriptedPeer prober(PeerIdentity::fresh());
    prober.connect(port);
    prober.send_plain(json::parse(R"({"id":"probe","nonce":"","t":"hello","v":1})"));
    prober.recv_plain();
    prober.expect_closed();
  }
  rt::Runtime runtime;
  runtime.start();
  auto restarted = shell::start_engine(runtime, options_for(dir, port));
  EXPECT_EQ(restarted.engine->port, port);
}
