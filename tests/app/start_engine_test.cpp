// The program's start of the engine: the one-time settings migration, the
// file host, a restart on the same port while old connections linger, and the
// clipboard side: the history, the listener and the one reader of events.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/start_engine.hpp"
#include "core/engine/network.hpp"
#include "core/files/send_queue.hpp"
#include "core/json/writer.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Builds options for an engine on loopback. Port 0 lets the OS pick a free port unless a port is
// passed in. Data and the send queue both live under dir/data, and the diagnostics, log and
// watcher are all silenced.
app::StartOptions options_for(const TempDir& dir, std::uint16_t port = 0) {
  app::StartOptions o;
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

// The first start sets both flags in memory and in config.json. The second start reads the file,
// where compact_shell_migrated is true, and must not set win_v_takeover again.
TEST(StartEngine, FirstStartMigratesOnce) {
  TempDir dir;
  {
    rt::Runtime runtime;
    runtime.start();
    auto started = app::start_engine(runtime, options_for(dir));
    Settings s = get_settings(*started.engine);
    EXPECT_TRUE(s.win_v_takeover);
    EXPECT_TRUE(s.compact_shell_migrated);
    Config on_disk = decode_config(read_file(dir / "data" / "config.json"));
    EXPECT_TRUE(on_disk.settings.win_v_takeover);
    EXPECT_TRUE(on_disk.settings.compact_shell_migrated);
    // The user switches the takeover off again.
    started.engine->config.with([](Config& c) {
      c.settings.win_v_takeover = false;
      // The save inside with() writes the change to config.json before this runtime ends, and the
      // second start reads only that file.
      save_config(c);
    });
  }
  rt::Runtime runtime;
  runtime.start();
  auto again = app::start_engine(runtime, options_for(dir));
  EXPECT_FALSE(get_settings(*again.engine).win_v_takeover);  // a migrated start leaves it as stored
}

TEST(StartEngine, MigrationSaveFailureKeepsTheValuesInMemory) {
  TempDir dir;
  // A regular file named "blocked" means no folder can be created beneath it, so the config path
  // below can never be written.
  write_file(dir / "blocked", "a file where the data folder should be");
  Config c = decode_config(R"({"device_id":"0123456789abcdef","name":"PC"})");
  c.path = dir / "blocked" / "config.json";  // every save fails
  rt::Runtime runtime;
  Engine engine(runtime, EngineOptions{}, c);
  // migrate_settings has to swallow the save failure rather than throw.
  EXPECT_NO_THROW(app::migrate_settings(engine));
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
    auto started = app::start_engine(runtime, options_for(dir));
    // The port was requested as 0, so the actual port is read back from the engine.
    port = started.engine->port;
    // The server closes first (the probe), so its side of the connection waits in TIME_WAIT.
    ScriptedPeer prober(PeerIdentity::fresh());
    prober.connect(port);
    prober.send_plain(json::parse(R"({"id":"probe","nonce":"","t":"hello","v":1})"));
    prober.recv_plain();
    // The server has closed its side before the scope ends, which puts the connection in TIME_WAIT
    // while the first engine shuts down.
    prober.expect_closed();
  }
  rt::Runtime runtime;
  runtime.start();
  // The restart asks for the old port explicitly, so binding it must succeed despite the lingering
  // connection.
  auto restarted = app::start_engine(runtime, options_for(dir, port));
  EXPECT_EQ(restarted.engine->port, port);
}

namespace {

// Log lines of a started engine.
struct Lines {
  // Guards lines, since engine threads call the log function while the test thread counts.
  std::mutex m;
  std::vector<std::string> lines;
  program::LogFn fn() {
    // Captures this, so the Lines object must outlive every copy of the function.
    return [this](std::string_view l) {
      std::lock_guard lock(m);
      lines.emplace_back(l);
    };
  }
  bool has(const std::string& part) { return count(part) > 0; }
  // Counts lines that contain part anywhere, not only whole-line matches.
  std::size_t count(const std::string& part) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

// Polls done up to 500 times, 10 ms apart, so it gives up after about 5 s. It returns true as soon
// as done holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(StartEngine, ClipboardSideWithAListener) {
  TempDir dir;
  // Seeds a history file with one item, so the start has something to load.
  std::filesystem::create_directories(dir / "data" / "clip-history");
  write_file(dir / "data" / "clip-history" / "history.json",
             json::to_pretty(json::Value{{"schema", 1},
                                         {"items", {{{"id", 5}, {"kind", "text"}, {"text", "earlier"}, {"from", "pc"},
                                                     {"at", 4102444800000}, {"hash", "x"}}}}}));
  // The engine's threads log until the runtime stops: the lines outlive it.
  Lines log;
  rt::Runtime runtime;
  runtime.start();
  auto fake = platform::FakeClipboard::create();
  std::atomic<int> changes{0};
  auto options = options_for(dir);
  options.start_clipboard = fake->starter();
  options.on_history_change = [&] { ++changes; };
  options.log = log.fn();
  auto started = app::start_engine(runtime, options);
  ASSERT_TRUE(started.clip);
  // A starter was given, so the listener exists and copy() is set.
  ASSERT_TRUE(started.clip->clipboard.copy());
  EXPECT_EQ(clip::history_snapshot(*started.clip).size(), 1u);  // loaded at start

  PeerIdentity phone_id = PeerIdentity::fresh("Pixel", "android");
  // Stores the phone's record as a known peer and saves it before the phone connects.
  started.engine->config.with([&](Config& c) {
    upsert_peer(c, phone_id.peer_record());
    save_config(c);
  });
  ScriptedPeer phone(phone_id);
  phone.connect(started.engine->port);
  phone.client_handshake();
  // Once the session is up, clips from it are applied to the clipboard.
  ASSERT_TRUE(eventually([&] { return !connected_peers(*started.engine).empty(); }));
  phone.send(clip_text_message("from the phone"));
  ASSERT_TRUE(fake->wait_for_writes(1, 30000ms));
  EXPECT_EQ(fake->writes()[0], ports::ClipWrite::from_text("from the phone"));
  EXPECT_EQ(clip::history_snapshot(*started.clip)[0].text, "from the phone");
  // The incoming clip is the first history change.
  EXPECT_EQ(changes, 1);

  // A copy on the PC goes through the listener's callback to the phone.
  fake->copy(ClipContent::from_text("copied here"));
  WireMessage m = phone.expect("clip.text");
  EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "copied here");
  // The local copy counts as the second history change. It arrives asynchronously, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return changes == 2; }));
  // A listener that starts normally writes no [clipboard] line.
  EXPECT_FALSE(log.has("[clipboard]"));
}

TEST(StartEngine, WithoutADisplayThereIsNoListener) {
  struct Case {
    const char* what;
    ports::ClipboardStarter starter;
    std::string line;
  } cases[] = {
      {"no starter", nullptr, "[clipboard] no display: the clipboard is not synced"},
      {"display unusable",
       [](ports::ClipChange) -> ports::ClipboardHandle {
         throw ports::ClipboardUnavailable("cannot open display :99");
       },
       "[clipboard] cannot open display :99: the clipboard is not synced"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Lines log;  // outlives the runtime, whose threads write to it
    rt::Runtime runtime;
    runtime.start();
    auto options = options_for(dir);
    options.start_clipboard = c.starter;
    options.log = log.fn();
    auto started = app::start_engine(runtime, options);
    // Without a listener, clip still exists but its clipboard copy is empty.
    EXPECT_FALSE(started.clip->clipboard.copy()) << c.what;
    EXPECT_TRUE(log.has(c.line)) << c.what;
    // Each case logs exactly one [clipboard] line, the one it expects.
    EXPECT_EQ(log.count("[clipboard]"), 1u) << c.what;
    // The history folder is set up and created even when no listener runs.
    EXPECT_EQ(started.clip->history_dir, dir / "data" / "clip-history");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "clip-history")) << c.what;
  }
}

TEST(StartEngineDeathTest, AListenerThatCannotStartEndsTheProgram) {
  // The "threadsafe" style re-runs the test binary for the death test, so the runtime's threads
  // are started fresh in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        rt::Runtime runtime;
        runtime.start();
        auto options = options_for(dir);
        options.start_clipboard = [](ports::ClipChange) -> ports::ClipboardHandle {
          // Unlike ClipboardUnavailable, which only logs, ClipboardStartFailed makes start_engine
          // end the process with code 101. The empty pattern accepts any stderr.
          throw ports::ClipboardStartFailed("clipboard window");
        };
        app::start_engine(runtime, options);
      },
      ::testing::ExitedWithCode(101), "");
}
