// The shell's commands through the dispatcher: state, pairing answers and
// QR code, unpairing, the set-up starts, stopping the phone service, sending
// files, the receive folder, the file manager's job list and the pause.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "app/files/jobs.hpp"
#include "app/files/send_paths.hpp"
#include "app/state.hpp"
#include "core/proc/child.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::app::testing {
namespace {

using Commands = ShellApp;

// The cases show how peer_views orders and filters: connected peers come first, then the stored
// order is kept, and a peer is dropped when its shown name and address match one already listed.
TEST(PeerViews, OrderNamesAndDuplicates) {
  // Builds a stored Android peer. Only the id, name, alias, last address and app differ between
  // the cases below.
  auto peer = [](std::string id, std::string name, std::optional<std::string> alias, std::optional<std::string> addr,
                 std::optional<std::string> app = std::nullopt) {
    Peer p;
    p.id = id;
    p.name = name;
    p.platform = "android";
    p.alias = alias;
    p.last_addr = addr;
    p.app = app;
    return p;
  };
  std::vector<Peer> peers = {
      peer("a", "Pixel", "", "10.0.0.1"),          // empty alias: shown by its name
      peer("b", "Pixel", std::nullopt, "10.0.0.1"),  // same name and address as a: left out
      peer("c", "Pixel", std::nullopt, "10.0.0.2"),  // another address: listed
      peer("d", "Galaxy", "Work", std::nullopt, "quillfen"),
      peer("e", "Galaxy", "Work", std::nullopt),  // same as d, both without address: left out
      peer("f", "Tab", std::nullopt, "10.0.0.9"),  // stored last, connected: first
  };
  std::vector<ConnectedPeer> live = {{"f", "Tab", "127.0.0.1"}};
  // The third argument lists the ids flagged with keyMismatch. Only c is in it, so only v[2]
  // carries true.
  json::Value v = peer_views(peers, live, {"c"});
  std::vector<std::string> ids;
  for (auto& p : v) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "a", "c", "d"}));
  // The dump lists the keys alphabetically. alias and app stay null when unset rather than being
  // left out, and name equals model when there is no alias.
  EXPECT_EQ(v[0].dump(),
            R"({"addr":"127.0.0.1","alias":null,"app":null,"connected":true,"id":"f","keyMismatch":false,"model":"Tab","name":"Tab","platform":"android"})");
  // a's empty alias is kept as "" in alias, while name falls back to the device name.
  EXPECT_EQ(v[1]["name"], "Pixel");
  EXPECT_EQ(v[1]["alias"], "");
  EXPECT_EQ(v[2]["keyMismatch"], true);
  // With a non-empty alias, name shows the alias and model keeps the device name.
  EXPECT_EQ(v[3]["name"], "Work");
  EXPECT_EQ(v[3]["model"], "Galaxy");
  EXPECT_EQ(v[3]["app"], "quillfen");
  EXPECT_TRUE(v[3]["addr"].is_null());
}

// The first argument counts files whose sending started and the second counts files queued for an
// offline device. Each combination picks its own text: started only, queued only, or both.
TEST(SendResultToast, Table) {
  EXPECT_EQ(send_result_toast_payload(2, 0).dump(), R"({"text":"已开始发送 2 个文件"})");
  EXPECT_EQ(send_result_toast_payload(0, 2).dump(), R"({"text":"设备离线，2 个文件已排队，上线后自动发送"})");
  EXPECT_EQ(send_result_toast_payload(3, 1).dump(), R"({"text":"已发送 3 个，离线排队 1 个"})");
}

TEST_F(Commands, StateSnapshotKeys) {
  ipc::Outcome o = call("get_state");
  ASSERT_TRUE(o.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : o.value().items()) keys.push_back(k);
  // The keys come out in alphabetical order, so this list also fixes their order. A key added to
  // the snapshot has to be inserted here in its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"adb", "autostart", "downloadDir", "hotkeyRefusals", "ips", "name",
                                            "pairRequests", "pauseLeft", "paused", "peers", "port", "scrcpy", "sendto",
                                            "settings", "transfers", "version"}));
  // The version is matched as a literal, so this line follows any change to the version the app
  // reports.
  EXPECT_EQ(o.value()["version"], "0.6.14");
  EXPECT_EQ(o.value()["port"], harness.port());
  EXPECT_EQ(o.value()["paused"], false);
}

TEST_F(Commands, AnswerPairRemovesEveryEntryOfThatRequest) {
  // There are six entries: two with req 3, plus others that only look like it (negative, a string)
  // or have no req at all. Only the two integer 3s match and are removed.
  app->pair_requests.with([](std::vector<json::Value>& v) {
    v = {json::Value{{"req", 3}}, json::Value{{"req", 4}}, json::Value{{"req", 3}}, json::Value{{"req", -3}},
         json::Value{{"req", "3"}}, json::Value::object()};
  });
  // A pending waiter for request 3 stands in for the engine side that waits on the answer;
  // answer_pair hands it the accept flag.
  auto [tx, rx] = rt::make_oneshot<bool>();
  harness.engine->pair_waiters.with([&](auto& m) { m.emplace(3, std::move(tx)); });
  expect_ok("answer_pair", json::Value{{"req", 3}, {"accept", false}});
  auto left = app->pair_requests.with([](auto& v) { return v; });
  EXPECT_EQ(json::Value(left).dump(), R"([{"req":4},{"req":-3},{"req":"3"},{}])");
  // The waiter receives false, which is the accept value passed in.
  EXPECT_EQ(harness.run(rx.recv()), std::optional<bool>(false));
  // With no waiter and no matching entry, the answer is still accepted and changes nothing.
  expect_ok("answer_pair", json::Value{{"req", 99}, {"accept", true}});  // nobody waits: still null
  EXPECT_TRUE(events().empty());
}

TEST_F(Commands, PairingQrGivesFreshTokens) {
  // Each call mints and stores its own pairing token, so two calls leave two tokens and two
  // different URIs.
  ipc::Outcome a = call("pairing_qr"), b = call("pairing_qr");
  ASSERT_TRUE(a.ok() && b.ok());
  // rfind at position 0 is a prefix test: the reply's first key is svg, and it holds an XML
  // document.
  EXPECT_EQ(a.value().dump().rfind(R"({"svg":"<?xml)", 0), 0u);
  EXPECT_NE(a.value()["uri"], b.value()["uri"]);
  EXPECT_EQ(a.value()["uri"].get<std::string>().rfind("kelvornad://pair?", 0), 0u);
  EXPECT_EQ(harness.engine->pair_tokens.with([](auto& t) { return t.size(); }), 2u);
}

// One peer goes through two commands. The phone-service stop needs a live connection. Unpair is
// then checked against the config file on disk, not memory.
TEST_F(Commands, UnpairAndStopService) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  harness.add_peer(phone);
  // The peer is paired but not yet connected, so the stop is refused.
  EXPECT_EQ(error_of("stop_phone_service", json::Value{{"id", phone.id}}), "peer not connected");
  auto peer = connect_peer(phone);
  expect_ok("stop_phone_service", json::Value{{"id", phone.id}});
  // The stop reaches the phone as a service.stop message with an empty payload.
  auto m = peer->wait_for("service.stop");
  EXPECT_TRUE(m.payload.empty());
  expect_ok("unpair", json::Value{{"id", phone.id}});
  EXPECT_TRUE(config_on_disk().peers.empty());
}

TEST_F(Commands, SetUpStartsNeedAdb) {
  // No adb anywhere: both texts.
  env = {{"PATH", (harness.data_dir() / "nothing").string()}};
  app->env = program::env_table(env);
  // setup_usb and adb_start word the missing-adb error differently, and both strings are compared
  // exactly.
  EXPECT_EQ(error_of("setup_usb"), "找不到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。");
  EXPECT_EQ(error_of("adb_start"),
            "没有找到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。");

  // With one: the USB flow starts on its own thread with a fresh flag, and
  // a second start raises the first one's flag.
  put_file(harness.data_dir() / "bin" / "adb", "#!/bin/sh\n");
  // The lookup reads app->env, so only that table gets the folder holding the fake adb script.
  app->env = program::env_table({{"PATH", (harness.data_dir() / "bin").string()}});
  std::mutex m;
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<std::atomic<bool>>>> flows;
  // The stub stands in for the USB flow and records the adb path and cancel flag it is handed. The
  // mutex guards flows because the stub runs on the flow's own thread.
  app->services.usb_setup = [&](std::shared_ptr<App>, std::filesystem::path adb, std::shared_ptr<std::atomic<bool>> f) {
    std::lock_guard lock(m);
    flows.emplace_back(adb, f);
  };
  expect_ok("setup_usb");
  expect_ok("setup_usb");
  // The flows start on other threads, so the test polls for up to 500 × 5 ms, about 2.5 s, before
  // requiring both.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(m);
    if (flows.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].first, harness.data_dir() / "bin" / "adb");
  // The two threads may record in either order, so the first flow is whichever one does not hold
  // the flag now stored in setup_cancel.
  auto first = flows[0].second == app->setup_cancel.with([](auto& f) { return f; }) ? flows[1].second : flows[0].second;
  // Starting the second flow raised the first flow's flag, while the current flag stays down.
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*app->setup_cancel.with([](auto& f) { return f; }));

  // adb_start returns the service-start text as its value on success and as its error text on
  // failure.
  app->services.start_phone_service_adb = [](std::filesystem::path) {
    return ServiceStart{true, "已在 1 台设备上启动手机服务"};
  };
  ipc::Outcome o = call("adb_start");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value(), "已在 1 台设备上启动手机服务");
  app->services.start_phone_service_adb = [](std::filesystem::path) {
    return ServiceStart{false, "没有检测到手机。"};
  };
  EXPECT_EQ(error_of("adb_start"), "没有检测到手机。");
}

TEST_F(Commands, SendPathsAndTheDialog) {
  // The pages name PC files by host paths, as a window's drop gives them.
  EXPECT_EQ(error_of("send_paths", json::Value{{"peer", nullptr}, {"paths", {"/tmp/a"}}}), "没有已配对的设备");
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  harness.add_peer(phone);
  // An id that matches no paired peer gets the same text as having no peer at all.
  EXPECT_EQ(error_of("send_paths", json::Value{{"peer", "ffffffffffffffff"}, {"paths", {"/tmp/a"}}}),
            "没有已配对的设备");
  // A null peer resolves to the one paired phone. Paths are normalised, so //tmp/./x/../b is
  // queued as /tmp/b.
  expect_ok("send_paths", json::Value{{"peer", nullptr}, {"paths", {"/tmp/a", "//tmp/./x/../b"}}});
  auto queued = app->send_queue->items();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].path, "/tmp/a");
  EXPECT_EQ(queued[1].path, "/tmp/b");
  // /tmp/a is already queued for this phone from the call above, so nothing new is queued and the
  // call fails.
  EXPECT_EQ(error_of("send_paths", json::Value{{"peer", phone.id}, {"paths", {"/tmp/a"}}}), "文件没有加入发送队列");
  // A relative path, a Windows-style path or an empty one fails the whole call with the location
  // error, even when paired with a good path.
  for (const char* bad : {"tmp/relative", "C:\\tmp\\a", ""}) {
    EXPECT_EQ(error_of("send_paths", json::Value{{"peer", phone.id}, {"paths", {"/tmp/a", bad}}}), "找不到这个位置") << bad;
  }

  // The dialog: cancelled gives nothing; picked files give the offline toast.
  expect_ok("pick_and_send", json::Value{{"peer", phone.id}});
  auto requests = fake.dialogs->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, "files");
  EXPECT_EQ(requests[0].title, "选择要发送到手机的文件");
  // Answering nullopt stands for a dialog that was cancelled.
  ASSERT_TRUE(fake.dialogs->answer(std::nullopt));
  // The predicate never holds, so this only runs the UI queue for 100 ms. That gives any toast
  // time to be posted before checking that none was.
  fake.ui->drain_until([] { return false; }, 100ms);
  EXPECT_TRUE(events_named("toast").empty());
  expect_ok("pick_and_send", json::Value{{"peer", phone.id}});
  ASSERT_TRUE(fake.dialogs->answer(std::vector<std::string>{"/tmp/c", "/tmp/d"}));
  ASSERT_TRUE(wait_events("toast"));
  // The phone is paired but not connected, so both picked files get the offline-queue text.
  EXPECT_EQ(events_named("toast")[0].payload.dump(), R"({"text":"设备离线，2 个文件已排队，上线后自动发送"})");
}

TEST_F(Commands, JobList) {
  std::vector<std::shared_ptr<App>> workers;
  // The worker stub only records each start, so the test can count how many times the queue asks
  // for a worker.
  app->services.run_file_jobs = [&](std::shared_ptr<App> a) { workers.push_back(a); };
  // One entry is made per path. Each name is the last path part with any trailing slash dropped,
  // so /data/ gives data and / stays /. qids count from 1.
  expect_ok("queue_add",
            json::Value{{"job", {{"dir", "up"}, {"peer", "p"}, {"paths", {"/data/", "/x/y.txt", "/"}}, {"dest", "/sdcard"}}}});
  auto queue = events_named("queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].payload.dump(),
            R"([{"dest":"/sdcard","detail":null,"dir":"up","done":0,"error":null,"files":0,"filesDone":0,"mv":false,"name":"data","qid":1,"state":"queued","total":0,"waiting":null},)"
            R"({"dest":"/sdcard","detail":null,"dir":"up","done":0,"error":null,"files":0,"filesDone":0,"mv":false,"name":"y.txt","qid":2,"state":"queued","total":0,"waiting":null},)"
            R"({"dest":"/sdcard","detail":null,"dir":"up","done":0,"error":null,"files":0,"filesDone":0,"mv":false,"name":"/","qid":3,"state":"queued","total":0,"waiting":null}])");
  // Adding to an idle queue starts exactly one worker.
  EXPECT_EQ(workers.size(), 1u);
  // The worker runs: a second add starts none; after it ends, the next does.
  expect_ok("queue_add", json::Value{{"job", {"down", "p", {"/sdcard/z"}, "/tmp", true}}});
  EXPECT_EQ(workers.size(), 1u);
  // Clearing the flag stands for the worker having ended, so the next add starts a fresh one.
  app->workers.set(false);
  // An empty path list adds no entry (the count of 4 below shows it), yet it still starts a
  // worker.
  expect_ok("queue_add", json::Value{{"job", {"down", "p", json::Value::array(), "/tmp", true}}});
  EXPECT_EQ(workers.size(), 2u);

  // Cancel: queued -> cancelled; a done one stays done but the list is sent.
  app->jobs.with([](std::deque<JobEntry>& j) { j[1].state = "done"; });
  clear_events();
  expect_ok("queue_cancel", json::Value{{"qid", 1}});
  expect_ok("queue_cancel", json::Value{{"qid", 2}});
  // No entry has qid 77, and cancelling it emits no queue event: three cancels give two events.
  expect_ok("queue_cancel", json::Value{{"qid", 77}});
  queue = events_named("queue");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].payload[0]["state"], "cancelled");
  EXPECT_EQ(queue[1].payload[1]["state"], "done");

  // Clear: a running entry stays; null removes every finished one in place.
  app->jobs.with([](std::deque<JobEntry>& j) { j[2].state = "running"; });
  expect_ok("queue_clear", json::Value{{"qid", 3}});
  EXPECT_EQ(queue_items(*app).size(), 4u);
  // A null qid drops the finished entries (cancelled 1 and done 2) and keeps running 3 and queued
  // 4 in their order.
  expect_ok("queue_clear", json::Value{{"qid", nullptr}});
  auto items = queue_items(*app);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["qid"], 3);
  EXPECT_EQ(items[1]["qid"], 4);
}

TEST_F(Commands, CancelStopsTheTransferOfARunningUpload) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  auto peer = connect_peer(phone);
  app->services.run_file_jobs = [](std::shared_ptr<App>) {};
  expect_ok("queue_add", json::Value{{"job", {"up", phone.id, {"/tmp/a"}, "/sdcard", false}}});
  // The stubbed worker never runs the job, so the test marks it running with transfer tx1 by hand.
  app->jobs.with([](std::deque<JobEntry>& j) {
    j[0].state = "running";
    j[0].transfer = "tx1";
  });
  // Accepted already: no offer left, the waiter gets "已取消".
  auto [tx, rx] = rt::make_oneshot<TransferOutcome>();
  harness.engine->transfer_waiters.with([&](auto& m) { m.emplace("tx1", std::move(tx)); });
  expect_ok("queue_cancel", json::Value{{"qid", 1}});
  auto m = peer->wait_for("file.cancel");
  // The peer is told to stop by a file.cancel whose id is the job's transfer id.
  EXPECT_EQ(m.header["id"], "tx1");
  auto outcome = harness.run(rx.recv());
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->error, "已取消");
  // tx1 is recorded as cancelled in the engine as well as on the job entry.
  EXPECT_TRUE(harness.engine->cancelled_transfers.with([](auto& s) { return s.count("tx1") == 1; }));
  EXPECT_EQ(queue_items(*app)[0]["state"], "cancelled");
}

TEST_F(Commands, OpenDownloadsCreatesTheFolder) {
  auto folder = harness.data_dir() / "receive here";
  // The folder name holds a space and the folder does not exist beforehand. The reveal stub
  // records the path exactly as given.
  harness.set_settings([&](Settings& s) { s.download_dir = folder.string(); });
  std::vector<std::string> opened;
  app->services.reveal_in_file_manager = [&](std::string path) { opened.push_back(path); };
  expect_ok("open_downloads");
  EXPECT_EQ(opened, std::vector<std::string>{folder.string()});
}

// The pause with the deadline on a fake clock and short timer periods.
class Pause : public ShellApp {
 protected:
  // Every pause test runs on a fake clock with short timings, and with a tray that already holds
  // the unchecked pause item so set_paused can tick it.
  void SetUp() override {
    ShellApp::SetUp();
    // The pause state reads time from the fake clock, so only advance() moves it toward a
    // deadline.
    app->pause = std::make_shared<clip::PauseState>(clock);
    // With these timings, minutes scale to 20 ms each: a 5-minute pause ends 100 ms later.
    app->pause_timings = clip::PauseTimings{std::chrono::milliseconds(20), std::chrono::milliseconds(10)};
    app->pause_item.set(std::string("pause"));
    platform::TrayItem item{platform::TrayItem::Kind::check, "pause", "暂停同步", false, {}};
    // create has to give a falsy result here for the tray item to exist.
    ASSERT_FALSE(fake.tray->create({item}, "", "Zelto"));
  }
  // Returns false when no state event came at all; otherwise returns the paused flag of the latest
  // one.
  bool paused_in_last_state() {
    auto s = events_named("state");
    return !s.empty() && s.back().payload["paused"] == true;
  }
  std::shared_ptr<rt::FakeSteadyClock> clock = std::make_shared<rt::FakeSteadyClock>();
};

TEST_F(Pause, ForFiveMinutes) {
  expect_ok("set_paused", json::Value{{"minutes", 5}, {"paused", true}});
  EXPECT_TRUE(paused_in_last_state());
  EXPECT_EQ(fake.tray->checked("pause"), std::optional<bool>(true));
  // 5 minutes × 20 ms = 100 ms after the fake now.
  EXPECT_EQ(app->pause->paused_until(), clock->now() + std::chrono::milliseconds(100));
  clock->advance(std::chrono::milliseconds(100));  // the deadline passes
  // Two state events in all: one from set_paused and one from the timer once the deadline passed.
  ASSERT_TRUE(wait_events("state", 2));            // the timer's refresh
  EXPECT_FALSE(paused_in_last_state());
  EXPECT_EQ(fake.tray->checked("pause"), std::optional<bool>(false));
}

TEST_F(Pause, UntilResumedThenResume) {
  expect_ok("set_paused", json::Value{{"minutes", nullptr}, {"paused", true}});
  // A null minutes value sets this fixed far deadline and arms no timer.
  EXPECT_EQ(app->pause->paused_until(), clock->now() + std::chrono::seconds(3'153'600'000));
  EXPECT_TRUE(paused_in_last_state());
  // Runs the UI queue for 200 ms, far longer than any timer at these timings, to show that no
  // refresh comes.
  fake.ui->drain_until([] { return false; }, 200ms);
  EXPECT_EQ(events_named("state").size(), 1u) << "no timer";
  expect_ok("set_paused", json::Value{{"minutes", nullptr}, {"paused", false}});
  EXPECT_FALSE(paused_in_last_state());
  EXPECT_EQ(fake.tray->checked("pause"), std::optional<bool>(false));
  EXPECT_EQ(app->pause->paused_until(), std::nullopt);
}

TEST_F(Pause, ThirtyThenFive) {
  expect_ok("set_paused", json::Value{{"minutes", 30}, {"paused", true}});
  // The 5-minute pause replaces the 30-minute deadline, so advancing 100 ms ends the pause.
  expect_ok("set_paused", json::Value{{"minutes", 5}, {"paused", true}});
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(app->pause->is_paused());
  // Two state events come from the set_paused calls and two from the timers.
  ASSERT_TRUE(wait_events("state", 4));  // both timers only refresh
  EXPECT_FALSE(paused_in_last_state());
}

TEST_F(Pause, MinutesBeyondTheClockMeanUntilResumed) {
  // Minutes this large are taken as a pause until resumed: the same far deadline as null, and no
  // timer.
  expect_ok("set_paused", json::Value{{"minutes", std::numeric_limits<std::uint64_t>::max()}, {"paused", true}});
  EXPECT_TRUE(app->pause->is_paused());
  EXPECT_EQ(app->pause->paused_until(), clock->now() + std::chrono::seconds(3'153'600'000));
  fake.ui->drain_until([] { return false; }, 200ms);
  EXPECT_EQ(events_named("state").size(), 1u) << "no timer";
}

TEST_F(Pause, TheStateSaysHowLongATimedPauseLasts) {
  app->pause_timings = clip::PauseTimings{};  // minutes of a minute: no refresh comes during the test
  EXPECT_TRUE(call("get_state").value()["pauseLeft"].is_null());
  expect_ok("set_paused", json::Value{{"minutes", 5}, {"paused", true}});
  // 5 minutes gives 300 seconds left.
  EXPECT_EQ(events_named("state").back().payload["pauseLeft"], 300);
  clock->advance(std::chrono::milliseconds(61'500));
  // 61.5 s in, 238.5 s are left, which rounds up to 239.
  EXPECT_EQ(call("get_state").value()["pauseLeft"], 239);  // rounded up: never 0 while paused
  clock->advance(std::chrono::milliseconds(238'499));
  // After 238.499 s more, only 1 ms is left, still shown as 1.
  EXPECT_EQ(call("get_state").value()["pauseLeft"], 1);
  clock->advance(std::chrono::milliseconds(1));
  // At the deadline itself, pauseLeft turns null.
  EXPECT_TRUE(call("get_state").value()["pauseLeft"].is_null());
  expect_ok("set_paused", json::Value{{"minutes", nullptr}, {"paused", true}});
  EXPECT_TRUE(events_named("state").back().payload["pauseLeft"].is_null()) << "until resumed";
}

TEST_F(Pause, BeforeTheTrayExists) {
  app->pause_item.set(std::nullopt);
  expect_ok("set_paused", json::Value{{"minutes", nullptr}, {"paused", true}});
  EXPECT_TRUE(app->pause->is_paused());
  EXPECT_TRUE(paused_in_last_state());
  // With no pause item stored, set_paused leaves the tray's check untouched.
  EXPECT_EQ(fake.tray->checked("pause"), std::optional<bool>(false)) << "nothing to check yet";
}

}  // namespace
}  // namespace zelto::app::testing
