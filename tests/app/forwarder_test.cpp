// The engine-event forwarder with recording fakes in its slots: log lines,
// automatic pairing answers, the send queue, the pairing prompt, set-up
// progress, snippets, the transfer list, file-manager jobs, SMS codes and
// phone notifications, wake and pairing hints, mirroring, and the "engine"
// event to the pages.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/files/jobs.hpp"
#include "app/forwarder.hpp"
#include "core/engine/handshakes.hpp"
#include "core/rt/clock.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/program/stderr_capture.hpp"

namespace zelto::app::testing {
namespace {

// Records fake service calls as text lines. The fakes can be called on threads other than the
// test's, so every access takes the mutex, and get returns a copy that can be read without holding
// the lock.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Polls every 5 ms until at least n calls are recorded and returns false once the limit passes.
  // For example, wait_for(2) gives up after 10 s by default; callers use it for effects that
  // arrive asynchronously.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (get().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Installs recording fakes over the app's services, so each test can read what the forwarder asked
// for as text in rec instead of touching the desktop.
class Forwarder : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    // The lambdas hold their own copy of the shared pointer, so the recorder stays alive as long
    // as the app keeps any of these fakes.
    auto r = rec;
    // Joins the title and lines with " | ", so title T with lines a and b records "toast T | a |
    // b"; the expected toast strings in the tests are written in this form.
    app->services.show_toast = [r](std::string title, std::vector<std::string> lines) -> std::optional<std::string> {
      std::string text = "toast " + title;
      for (auto& l : lines) text += " | " + l;
      r->add(text);
      return std::nullopt;
    };
    app->services.copy_text = [r](App&, std::string text) { r->add("copy " + text); };
    app->services.copy_phone_text = [r](App&, std::string text) { r->add("phone copy " + text); };
    // Returns two fixed snippets, s1 and s2, in that order; the connected-PC test expects them
    // relayed in the same order.
    app->services.list_snippets = [](App&) {
      return std::vector<Snippet>{Snippet{"s1", "one", "first", false, 1, 1, 1, false, std::nullopt},
                                  Snippet{"s2", "two", "second", false, 2, 2, 2, true, 2}};
    };
    // Captures this rather than r because it returns merge_result, which the snippet test changes
    // between forwards to steer the forwarder's branch.
    app->services.merge_remote_snippet = [this](App&, const Snippet& s) {
      rec->add("merge " + s.id);
      return merge_result;
    };
    app->services.upload_snippet_snapshot = [r](std::shared_ptr<App>) { r->add("upload"); };
    app->services.adb_wake_thread = [r](std::shared_ptr<App>, std::string addr, std::optional<std::string> adb) {
      r->add("wake " + addr + " " + adb.value_or("-"));
    };
    app->services.adb_pair_hint = [r](App&, const ev::AdbPairHint& h) { r->add("hint " + h.name); };
    // Records only the program's file name, so the temporary data directory does not appear in the
    // string. Returning std::nullopt leads to the "[mirror] opened" log line; a later test swaps
    // in a fake that returns text.
    app->services.scrcpy_args = [r](const std::filesystem::path& scrcpy, const std::string& addr,
                                    const std::string& quality) -> std::optional<std::string> {
      r->add("scrcpy " + scrcpy.filename().string() + " " + addr + " " + quality);
      return std::nullopt;
    };
  }

  // Hands the event to on_engine_event on the test thread, so effects that are not asynchronous
  // can be checked right after the call.
  void forward(Event e) { on_engine_event(app, std::move(e)); }

  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  // Default-constructed, so a snippet merge reports neither a change nor an error until a test
  // sets a field.
  SnippetMerge merge_result;
};

// Table of connection and pairing events, each with the first log line it must produce.
TEST_F(Forwarder, LogLinesOfConnectionsAndPairing) {
  struct Case {
    Event event;
    const char* line;
  } cases[] = {
      {ev::PeerConnected{"ab12", "Pixel 8", "127.0.0.1"}, "[peer] connected Pixel 8 127.0.0.1 (ab12)"},
      {ev::PeerDisconnected{"ab12"}, "[peer] disconnected ab12"},
      {ev::PairRequest{7, "Pixel 8", "android", "123456"}, "[pair] request req=7 from Pixel 8 (android) code=123456"},
      {ev::Paired{"ab12", "Pixel 8"}, "[pair] paired Pixel 8 (ab12)"},
      {ev::PairFailed{"code rejected"}, "[pair] failed: code rejected"},
  };
  for (const auto& c : cases) {
    // Clearing before each event makes front() this event's line, not a leftover from an earlier
    // case.
    log.clear();
    forward(c.event);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line);
  }
}

class AutoAccept : public Forwarder {
 protected:
  // The constructor runs before SetUp, so the variable is already in env when ShellApp builds the
  // app.
  AutoAccept() { env = {{"ZORVIK_AUTO_ACCEPT_PAIR", ""}}; }
};

TEST_F(AutoAccept, AnswersYesAndStillPromptsTheUser) {
  // A code pairing waits in the engine for the answer.
  auto [tx, rx] = rt::make_oneshot<bool>();
  // Registers a oneshot sender under request 9, the way a waiting code pairing does, so the
  // forwarder has something to answer through.
  harness.engine->pair_waiters.with([&](auto& m) { m.emplace(9, std::move(tx)); });
  forward(ev::PairRequest{9, "PC", "windows", "000111"});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[pair] request req=9 from PC (windows) code=000111",
                                                   "[pair] auto accepted"}));
  // Drives the receive to completion; true means the forwarder answered yes on the request's
  // channel.
  auto answer = harness.run(rx.recv());
  EXPECT_EQ(answer, std::optional<bool>(true));
  // Even when answered automatically, the request is still listed for the page, the main window
  // exists, and one "engine" event went out.
  auto requests = app->pair_requests.with([](auto& v) { return v; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["req"], 9);
  // Runs the queued UI work so the window calls become visible to the fake shell.
  fake.ui->drain();
  EXPECT_TRUE(fake.windows->exists("main"));
  EXPECT_EQ(events_named("engine").size(), 1u);
}

TEST_F(Forwarder, WithoutTheVariableNoAnswer) {
  auto [tx, rx] = rt::make_oneshot<bool>();
  harness.engine->pair_waiters.with([&](auto& m) { m.emplace(9, std::move(tx)); });
  forward(ev::PairRequest{9, "PC", "windows", "000111"});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[pair] request req=9 from PC (windows) code=000111"}));
  // The waiter is still registered, which shows that no answer was taken from the map.
  EXPECT_EQ(harness.engine->pair_waiters.with([](auto& m) { return m.size(); }), 1u);
}

namespace {

// Reads the "req" number of each listed request, in list order, inside the list's lock.
std::vector<std::uint64_t> request_numbers(App& app) {
  return app.pair_requests.with([](const std::vector<json::Value>& list) {
    std::vector<std::uint64_t> out;
    for (const json::Value& r : list) out.push_back(r["req"].get<std::uint64_t>());
    return out;
  });
}

// Polls every 1 ms and returns false once the deadline has passed without done() becoming true.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How often the main window was made or brought back.
std::size_t main_window_shows(platform::fake::FakeWindowShell& windows) {
  std::size_t n = 0;
  // A bool adds as 0 or 1, so each creation or showing of the main window counts once.
  for (const std::string& call : windows.calls()) n += call == "create main" || call == "show main";
  return n;
}

}  // namespace

// Four open requests. Each case then ends one, and the list must keep exactly the numbers given.
// Events carrying a request number remove that request. Events without one, such as the QR failure
// or the QR pairing, leave the list as it was. For example, Paired with number 1 turns {1, 3} into
// {3}.
TEST_F(Forwarder, APairRequestLeavesWhenTheEngineReportsItsEnd) {
  for (std::uint64_t req : {1, 2, 3, 4}) forward(ev::PairRequest{req, "PC", "windows", "000111"});
  EXPECT_EQ(request_numbers(*app), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  struct Case {
    Event end;
    std::vector<std::uint64_t> left;
  } cases[] = {
      {ev::PairFailed{"对方已取消配对", 2}, {1, 3, 4}},         // the requester left
      {ev::PairFailed{"配对请求超时，已自动拒绝", 4}, {1, 3}},  // nobody answered in time
      {ev::PairFailed{"二维码无效或已过期"}, {1, 3}},            // not a code request
      {ev::Paired{"ab12", "PC", 1}, {3}},                       // accepted (automatically, say)
      {ev::Paired{"cd34", "Phone"}, {3}},                       // a QR pairing
      {ev::PairFailed{"disk full", 3}, {}},                     // the new peer could not be saved
  };
  for (const Case& c : cases) {
    forward(c.end);
    // event_type names the failing case in the assertion message.
    EXPECT_EQ(request_numbers(*app), c.left) << event_type(c.end);
  }
}

// A hundred requests that never end keep only the newest sixteen, 85 to 100. Older ones drop
// first.
TEST_F(Forwarder, PairRequestsNeverEndedAreCappedOldestFirst) {
  for (std::uint64_t req = 1; req <= 100; ++req) forward(ev::PairRequest{req, "PC", "windows", "000111"});
  std::vector<std::uint64_t> newest;
  for (std::uint64_t req = 85; req <= 100; ++req) newest.push_back(req);
  EXPECT_EQ(request_numbers(*app), newest);
  // The same request again is not listed twice.
  forward(ev::PairRequest{100, "PC", "windows", "000111"});
  // A repeated number neither duplicates the entry nor moves it.
  EXPECT_EQ(request_numbers(*app), newest);
}

// With an hour-long period, fifty requests, each cancelled at once, bring the window back a single
// time.
TEST_F(Forwarder, ABurstOfRequestsBringsTheWindowBackOncePerPeriod) {
  app->limits.pair_prompts.show_period = 1h;
  for (std::uint64_t req = 1; req <= 50; ++req) {
    forward(ev::PairRequest{req, "PC", "windows", "000111"});
    forward(ev::PairFailed{"对方已取消配对", req});
  }
  fake.ui->drain();
  EXPECT_EQ(main_window_shows(*fake.windows), 1u);
}

namespace {

// The count of the "[pair] N more requests not logged one by one" lines.
std::uint64_t unlogged_count(const std::vector<std::string>& lines) {
  // Adds up N from every summary line. "requests?" matches both "1 more request" and "N more
  // requests".
  std::uint64_t n = 0;
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(\[pair\] (\d+) more requests? not logged one by one)")))
      n += std::stoull(m[1]);
  }
  return n;
}

std::size_t request_lines(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  // rfind from position 0 is a prefix test: it counts only lines that start with the request text.
  for (const std::string& l : lines) n += l.rfind("[pair] request req=", 0) == 0;
  return n;
}

}  // namespace

// A flood lasting longer than the window's period: the window comes back for
// the first few requests only, then stays hidden until the user answers one;
// the list and the tray's tooltip still count every request waiting.
TEST_F(Forwarder, AFloodBringsTheWindowBackAFewTimesUntilTheUserAnswers) {
  // With no period between shows, only the rest limit holds the window back. Forty requests, of
  // which only 1 and 2 stay open, are expected to show the window three times.
  app->limits.pair_prompts.show_period = 0ms;
  app->limits.pair_prompts.rest = 1h;
  for (std::uint64_t req = 1; req <= 40; ++req) {
    forward(ev::PairRequest{req, "PC", "windows", "000111"});
    if (req > 2) forward(ev::PairFailed{"对方已取消配对", req});
  }
  fake.ui->drain();
  EXPECT_EQ(main_window_shows(*fake.windows), 3u);
  EXPECT_EQ(request_numbers(*app), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(fake.tray->tooltip(), "Zelto · 等待手机连接 · 2 个配对请求待处理");

  // The user answers one: the next request brings the window back again.
  ASSERT_TRUE(call("answer_pair", json::Value{{"req", 1}, {"accept", false}}).ok());
  fake.ui->drain();
  EXPECT_EQ(fake.tray->tooltip(), "Zelto · 等待手机连接 · 1 个配对请求待处理");
  forward(ev::PairRequest{41, "PC", "windows", "000111"});
  fake.ui->drain();
  EXPECT_EQ(main_window_shows(*fake.windows), 4u);
  // Ending both open requests, 41 and 2, leaves none, so the tooltip loses its request count.
  forward(ev::PairFailed{"对方已取消配对", 41});
  forward(ev::PairFailed{"对方已取消配对", 2});
  fake.ui->drain();
  EXPECT_EQ(fake.tray->tooltip(), "Zelto · 等待手机连接");
}

// The log takes the first few request lines of a period and one line that
// counts the others once the period is over, whatever the failures between.
TEST_F(Forwarder, AFloodOfRequestsCostsAFewLogLinesPerPeriod) {
  // A fake clock and captured later callbacks let the test end the logging period by hand instead
  // of waiting a minute.
  auto clock = std::make_shared<rt::FakeSteadyClock>();
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<void()>>> reports;
  app->steady_clock = clock;
  app->later = [&](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    reports.emplace_back(delay, std::move(fn));
  };
  app->limits.pair_prompts.log_period = 1min;
  for (std::uint64_t req = 1; req <= 30; ++req) {
    forward(ev::PairRequest{req, "PC", "windows", "000111"});
    forward(ev::PairFailed{"对方已取消配对", req});
  }
  // Of thirty requests, only the first three get lines. Their failures are the only failure lines,
  // and the count of the rest waits for the single report scheduled one minute out.
  EXPECT_EQ(request_lines(log.lines()), 3u);
  EXPECT_EQ(unlogged_count(log.lines()), 0u);  // not before the period ends
  const std::vector<std::string> lines = log.lines();
  const auto failures = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.rfind("[pair] failed: ", 0) == 0; });
  EXPECT_EQ(failures, 3) << "only the logged requests' ends have lines";
  ASSERT_EQ(reports.size(), 1u) << "one count for the period";
  EXPECT_EQ(reports[0].first, std::chrono::steady_clock::duration(1min));

  // The count comes when the period ends, on its own; the next period logs
  // its first few again.
  clock->advance(1min);
  // Runs the scheduled report after the clock passes the period; it counts 30 - 3 = 27 unlogged
  // requests.
  reports[0].second();
  EXPECT_EQ(unlogged_count(log.lines()), 27u);
  // A new period logs three more of the ten requests, 6 lines in all. Its own report counts the
  // other 10 - 3 = 7.
  for (std::uint64_t req = 100; req < 110; ++req) forward(ev::PairRequest{req, "PC", "windows", "000111"});
  EXPECT_EQ(request_lines(log.lines()), 6u);
  ASSERT_EQ(reports.size(), 2u);
  reports[1].second();
  EXPECT_EQ(unlogged_count(log.lines()), 27u + 7u);
}

// Thousands of real code requests, each closed by its requester once the
// PC has answered with its key: the list never grows, ends empty, the state
// the page reads stays small, and the window came back once.
TEST_F(Forwarder, ThousandsOfClosedCodeRequestsLeaveNothingBehind) {
  // An hour-long period, so the whole flood may show the window only once. The state snapshot
  // taken before is the baseline for the size check at the end.
  app->limits.pair_prompts.show_period = 1h;
  const std::string before = call("get_state").value().dump();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> ended{0};
  // Forwards the harness's real engine events on a separate thread and counts every PairFailed.
  // The loop sees stop within about 50 ms.
  std::thread pump([&] {
    while (!stop) {
      if (auto e = harness.next_event(50ms)) {
        if (std::holds_alternative<ev::PairFailed>(*e)) ++ended;
        on_engine_event(app, std::move(*e));
      }
    }
  });
  constexpr std::size_t REQUESTS = 2000;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < REQUESTS; ++i) {
    // Each round uses a fresh identity: it connects, starts a code pairing, and closes, so the
    // engine ends the request from its side.
    test::ScriptedPeer requester(test::PeerIdentity::fresh("Flood", "windows"));
    requester.connect(harness.port());
    test::PairingRequester pairing(requester);
    pairing.start(test::PairMode::Code);
    requester.close();
    // One request per address waits at a time: the next goes once this one is over.
    ASSERT_TRUE(wait_until([&] {
      return claims_held(*harness.engine, Claim::code_pairing) == 0;
    })) << i;
    // Tracks the largest list size seen during the flood; the cap of sixteen must hold throughout.
    longest = std::max(longest, app->pair_requests.with([](const std::vector<json::Value>& l) { return l.size(); }));
  }
  // All 2000 ends must reach the forwarder, within a minute, before the thread stops.
  EXPECT_TRUE(wait_until([&] { return ended.load() == REQUESTS; }, 60000ms)) << ended.load();
  stop = true;
  pump.join();
  EXPECT_LE(longest, 16u);
  EXPECT_TRUE(request_numbers(*app).empty());
  const json::Value state = call("get_state").value();
  EXPECT_EQ(state["pairRequests"], json::Value::array());
  // The state the page reads may grow by at most 200 bytes over the baseline, so no trace of the
  // flood stays in it.
  EXPECT_LE(state.dump().size(), before.size() + 200);
  fake.ui->drain();
  EXPECT_EQ(main_window_shows(*fake.windows), 1u);
}

TEST_F(Forwarder, QueueEntriesFollowConnectionsAndFileEvents) {
  // Two peers times two files make four entries, ordered p1 /f/a, p1 /f/b, p2 /f/a, p2 /f/b. The
  // first three are then marked as sending.
  files::enqueue_send(*app->send_queue, {{"p1", "P1"}, {"p2", "P2"}}, {"/f/a", "/f/b"}, std::nullopt);
  app->send_queue->state.with([](files::QueueState& s) {
    // p1 /f/a sending t1, p1 /f/b sending t2, p2 /f/a sending t3, p2 /f/b queued
    const char* t[] = {"t1", "t2", "t3"};
    for (std::size_t i = 0; i < s.items.size(); ++i) {
      if (i < 3) {
        s.items[i].status = "sending";
        s.items[i].transfer = t[i];
      }
    }
  });
  auto statuses = [&] {
    std::vector<std::string> out;
    // Formats each entry as peer:status, plus :transfer when one is set.
    for (const auto& p : app->send_queue->items()) out.push_back(p.peer + ":" + p.status + (p.transfer ? ":" + *p.transfer : ""));
    return out;
  };
  // t1 finishes an outgoing send, so its entry leaves the queue. t2 is marked received, so p1's
  // /f/b stays "sending". t3 fails, so p2's entry goes back to "queued", giving three entries.
  forward(ev::FileDone{"t1", "a", std::nullopt, false});
  forward(ev::FileDone{"t2", "b", std::string("/dl/b"), true});  // a received file: not the queue's
  forward(ev::FileFailed{"t3", "a", "peer disconnected"});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:sending:t2", "p2:queued", "p2:queued"}));
  // A disconnect puts the peer's sending entry back to "queued" and clears its transfer.
  forward(ev::PeerDisconnected{"p1"});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:queued", "p2:queued", "p2:queued"}));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[send] queued file delivered: a"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[send] queued file failed, will retry: a: peer disconnected"),
            lines.end());
  // The queue saved in the data directory must equal the in-memory queue after these changes.
  EXPECT_EQ(files::decode_send_queue(test::read_file(harness.data_dir() / files::SEND_QUEUE_FILE)).items,
            app->send_queue->items());
}

TEST_F(Forwarder, PairedRaisesTheSetUpFlagAndReportsDone) {
  // A set-up waiting on this flag is told to stop when pairing succeeds. The slot is emptied
  // afterwards, and the page gets the "done" stage.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  app->setup_cancel.set(flag);
  forward(ev::Paired{"ab12", "Pixel"});
  EXPECT_TRUE(*flag);
  EXPECT_EQ(app->setup_cancel.with([](auto& f) { return f; }), nullptr);
  auto setup = events_named("setup");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].payload.dump(), R"({"stage":"done","text":"已与「Pixel」配对"})");
  auto engine = events_named("engine");
  ASSERT_EQ(engine.size(), 1u);
  EXPECT_EQ(engine[0].payload["type"], "paired");
}

TEST_F(Forwarder, TransferListKeepsTheLatestEventOfTheNewestTwenty) {
  // Three events for transfer x collapse to one entry holding the latest, fileDone.
  forward(ev::FileProgress{"x", "f", 1, 10, false});
  forward(ev::FileProgress{"x", "f", 5, 10, false});
  forward(ev::FileDone{"x", "f", std::nullopt, false});
  auto list = app->transfers.with([](auto& t) { return t; });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "fileDone");
  // Twenty-one more ids push the list past its cap of twenty. The newest, t20, comes first, and x
  // and t0 fall out, so t1 is last. Every event still reaches the pages: 3 + 21 = 24.
  for (int i = 0; i < 21; ++i) forward(ev::FileDone{"t" + std::to_string(i), "f", std::nullopt, false});
  list = app->transfers.with([](auto& t) { return t; });
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front()["id"], "t20");
  EXPECT_EQ(list.back()["id"], "t1");
  EXPECT_EQ(events_named("engine").size(), 24u);
}

TEST_F(Forwarder, FileManagerJobEventsGoToTheJobListOnly) {
  ipc::Job job{"up", "p1", {"/a/big.bin"}, "/sdcard", false};
  // A no-op runner keeps the queued job from being started by the app, so the test can set its
  // state by hand.
  app->services.run_file_jobs = [](std::shared_ptr<App>) {};
  queue_add(app, job);
  app->jobs.with([](std::deque<JobEntry>& j) {
    j.front().state = "running";
    j.front().transfer = "job-t";
  });
  app->job_ctl.with([](std::set<std::string>& s) { s.insert("job-t"); });
  // Drops the events from queue_add, so only the forwarded events are counted below.
  clear_events();
  // Progress of the running job's transfer updates the job list, sent as one "queue" event with
  // 300 done, rather than the transfer list.
  forward(ev::FileProgress{"job-t", "big.bin", 300, 1000, false});
  auto queue = events_named("queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].payload[0]["done"], 300);
  forward(ev::FileDone{"job-t", "big.bin", std::nullopt, false});
  // A quiet transfer of the engine is treated alike.
  harness.engine->started_transfers.with([](std::set<std::string>& s) { s.insert("quiet"); });
  forward(ev::FileFailed{"quiet", "x", "gone"});
  EXPECT_TRUE(events_named("engine").empty());
  EXPECT_TRUE(app->transfers.with([](auto& t) { return t.empty(); }));
}

// Table for sms_toast alone. The fields are the peer, sender, body, code and a fifth optional
// label, followed by the copy flag and the expected title and lines. In the first row there is no
// sender and no body, so the title carries the code, and because copy is true a third line is
// added. An empty body gives no lines.
TEST_F(Forwarder, SmsTable) {
  struct Case {
    ev::Sms sms;
    bool copy;
    ToastText toast;
  } cases[] = {
      {{"p", std::nullopt, std::nullopt, "123456", std::nullopt}, true,
       {"验证码 123456", {"短信 · 来自手机", "已复制到剪贴板"}}},
      {{"p", "10086", std::nullopt, "123456", std::nullopt}, false, {"验证码 123456", {"10086 · 来自手机"}}},
      {{"p", "10086", "Your code is 123456", "123456", "Bank"}, true,
       {"Bank · 验证码 123456 已复制", {"Your code is 123456"}}},
      {{"p", "10086", "Your code is 123456", "123456", std::nullopt}, false, {"10086", {"Your code is 123456"}}},
      {{"p", "10086", "hello", std::nullopt, std::nullopt}, true, {"10086", {"hello"}}},
      {{"p", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false, {"短信", {"短信 · 来自手机"}}},
      {{"p", "10086", "", std::nullopt, std::nullopt}, true, {"10086", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sms_toast(c.sms, c.copy, "手机"), c.toast) << c.sms.code.value_or("-");
}

TEST_F(Forwarder, SmsCopiesTheCodeAndShowsTheToast) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  // A known peer makes the source line use the peer's name.
  harness.add_peer(phone);
  forward(ev::Sms{phone.id, std::nullopt, std::nullopt, "654321", std::nullopt});
  ASSERT_TRUE(rec->wait_for(2));
  auto calls = rec->get();
  // The code goes to copy_phone_text, not copy_text, and is copied before the toast is shown.
  EXPECT_EQ(calls[0], "phone copy 654321") << "the phone's clip, never the PC's own copy";
  EXPECT_EQ(calls[1], "toast 验证码 654321 | 短信 · 来自Pixel | 已复制到剪贴板");

  // Notifications off: the code is still copied; no toast.
  harness.set_settings([](Settings& s) { s.phone_notifications = false; });
  forward(ev::Sms{phone.id, std::nullopt, std::nullopt, "111111", std::nullopt});
  // Waits a fixed 100 ms so a late toast would have arrived before the count is checked.
  std::this_thread::sleep_for(100ms);
  calls = rec->get();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "phone copy 111111");
}

TEST_F(Forwarder, PhoneNotificationRows) {
  // Fake list of running PC programs, which decides whether a phone app's notification is skipped.
  app->process_names = [] { return std::vector<std::string>{"bash", "WeChat", "telegram.exe"}; };
  struct Case {
    std::string pkg, app_label, title, text;
    std::function<void(Settings&)> settings;
    std::optional<std::string> toast;
  } cases[] = {
      {"com.example.mail", "Mail", "Boss", "Meeting", nullptr, "toast Mail · Boss | Meeting"},
      {"com.example.mail", "Mail", "", "Digest", nullptr, "toast Mail | Digest"},
      {"com.example.mail", "Mail", "x", "y", [](Settings& s) { s.muted_apps = {"com.example.mail"}; }, std::nullopt},
      {"com.tencent.mm", "微信", "A", "hi", nullptr, std::nullopt},  // the PC program runs
      {"com.tencent.mm", "微信", "A", "hi", [](Settings& s) { s.skip_running_apps = false; }, "toast 微信 · A | hi"},
      {"org.telegram.messenger", "Telegram", "B", "yo", nullptr, std::nullopt},
      {"com.tencent.mobileqq", "QQ", "C", "hey", nullptr, "toast QQ · C | hey"},
      {"com.example.mail", "Mail", "x", "y", [](Settings& s) { s.phone_notifications = false; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg + " " + c.title);
    // Each row starts from default settings plus its own change, so no earlier row's settings
    // carry over.
    harness.set_settings([&](Settings& s) {
      s = default_settings();
      if (c.settings) c.settings(s);
    });
    std::size_t before = rec->get().size();
    forward(ev::PhoneNotification{"p", c.pkg, c.app_label, c.title, c.text});
    // Rows with a toast wait for it. Rows without one give a toast 100 ms to appear and then check
    // that the count did not grow.
    if (c.toast) {
      ASSERT_TRUE(rec->wait_for(before + 1));
      EXPECT_EQ(rec->get().back(), *c.toast);
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(rec->get().size(), before);
    }
    auto apps = app->notif_apps.with([](auto& v) { return v; });
    ASSERT_FALSE(apps.empty());
    // The notifying app is recorded first in the list, even when muted, skipped or switched off.
    EXPECT_EQ(apps.front(), std::make_pair(c.pkg, c.app_label)) << "recorded whatever the settings say";
  }
  // At most 30 apps, most recent first, no duplicates.
  for (int i = 0; i < 35; ++i) forward(ev::PhoneNotification{"p", "pkg" + std::to_string(i % 32), "A", "", ""});
  auto apps = app->notif_apps.with([](auto& v) { return v; });
  EXPECT_EQ(apps.size(), 30u);
  EXPECT_EQ(apps.front().first, "pkg2");
}

TEST_F(Forwarder, WakeHintAndUrl) {
  harness.set_settings([](Settings& s) { s.adb_path = "/opt/adb"; });
  // The wake thread gets the phone's address and the adb path from the settings.
  forward(ev::AdbWake{"p", "Pixel", "192.0.2.7"});
  ASSERT_TRUE(rec->wait_for(1));
  EXPECT_EQ(rec->get()[0], "wake 192.0.2.7 /opt/adb");
  program::testing::StderrCapture err;
  forward(ev::AdbPairHint{"kelvornad-abc", "127.0.0.1", 37000, 5555});
  forward(ev::AdbPairHint{"other", "127.0.0.1", 37001, std::nullopt});
  // Each hint prints one line to stderr. The optional connect port prints as Some(5555) or None.
  EXPECT_EQ(err.text(), "[pair] kelvornad-abc at 127.0.0.1:37000 (connect Some(5555))\n"
                        "[pair] other at 127.0.0.1:37001 (connect None)\n");
  auto calls = rec->get();
  // The hint fake is called once per hint, after the wake call at index 0.
  EXPECT_EQ(calls[1], "hint kelvornad-abc");
  EXPECT_EQ(calls[2], "hint other");
}

TEST_F(Forwarder, SnippetSyncMergesAndRelaysToOtherPcs) {
  test::PeerIdentity pc1 = test::PeerIdentity::fresh("PC one", "windows");
  test::PeerIdentity pc2 = test::PeerIdentity::fresh("PC two", "windows");
  test::PeerIdentity phone = test::PeerIdentity::fresh("Phone", "android");
  auto s1 = connect_peer(pc1);
  auto s2 = connect_peer(pc2);
  auto s3 = connect_peer(phone);
  Snippet snippet{"s9", "t", "text", false, 5, 5, 1, false, std::nullopt};

  // Unchanged: no relay, no page events but "engine" with null.
  forward(ev::SnippetSync{snippet, pc1.id});
  EXPECT_TRUE(events_named("snippetsChanged").empty());
  auto engine = events_named("engine");
  ASSERT_EQ(engine.size(), 1u);
  EXPECT_TRUE(engine[0].payload.is_null());

  merge_result.changed = true;
  forward(ev::SnippetSync{snippet, pc1.id});
  // A changed snippet is relayed to the other PC, and the pages get one snippetsChanged and one
  // clipHistory event.
  auto got = s2->wait_for("snippet.sync");
  EXPECT_EQ(got.header["snippet"]["id"], "s9");
  EXPECT_EQ(events_named("snippetsChanged").size(), 1u);
  EXPECT_EQ(events_named("clipHistory").size(), 1u);
  // The sender and the phone must get nothing. The longer wait comes first, so it covers both.
  s1->expect_silence(200ms);
  s3->expect_silence(50ms);

  merge_result = SnippetMerge{};
  // A merge error is logged with the "[snippet]" prefix.
  merge_result.error = std::string("disk full");
  forward(ev::SnippetSync{snippet, pc1.id});
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[snippet] merge failed: disk full"), lines.end());
}

TEST_F(Forwarder, ConnectedPcGetsEverySnippetAndThePhoneNone) {
  test::PeerIdentity pc = test::PeerIdentity::fresh("PC", "windows");
  auto s = connect_peer(pc);
  forward(ev::PeerConnected{pc.id, "PC", "127.0.0.1"});
  // A PC that connects gets every listed snippet, in list order, and an upload of the snapshot is
  // started.
  EXPECT_EQ(s->wait_for("snippet.sync").header["snippet"]["id"], "s1");
  EXPECT_EQ(s->wait_for("snippet.sync").header["snippet"]["id"], "s2");
  ASSERT_TRUE(rec->wait_for(1));
  EXPECT_EQ(rec->get()[0], "upload");

  test::PeerIdentity phone = test::PeerIdentity::fresh("Phone", "android");
  auto p = connect_peer(phone);
  forward(ev::PeerConnected{phone.id, "Phone", "127.0.0.1"});
  // A phone that connects gets no snippets.
  p->expect_silence(200ms);
}

TEST_F(Forwarder, MirroringOnlyForAConnectingPhone) {
  // The scrcpy file must exist at the configured path for mirroring to start.
  put_file(harness.data_dir() / "bin" / "scrcpy");
  harness.set_settings([&](Settings& s) {
    s.mirror_auto = true;
    s.mirror_quality = "best";
    s.scrcpy_path = (harness.data_dir() / "bin" / "scrcpy").string();
  });
  test::PeerIdentity pc = test::PeerIdentity::fresh("PC", "windows");
  test::PeerIdentity browser = test::PeerIdentity::fresh("Browser", "android");
  browser.app = "quillfen";
  test::PeerIdentity phone = test::PeerIdentity::fresh("Phone", "android");
  // Only the plain phone starts mirroring. The PC and the peer with the app value "quillfen" do
  // not.
  for (auto* id : {&pc, &browser, &phone}) harness.add_peer(*id);
  forward(ev::PeerConnected{pc.id, "PC", "127.0.0.5"});
  forward(ev::PeerConnected{browser.id, "Browser", "127.0.0.6"});
  forward(ev::PeerConnected{phone.id, "Phone", "127.0.0.7"});
  std::vector<std::string> mirrors;
  for (auto& c : rec->get())
    if (c.rfind("scrcpy", 0) == 0) mirrors.push_back(c);
  // The call gets the program's name, the phone's address and the quality from the settings.
  EXPECT_EQ(mirrors, std::vector<std::string>{"scrcpy scrcpy 127.0.0.7 best"});
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[mirror] opened 127.0.0.7 (best)"), lines.end());

  app->services.scrcpy_args = [](const std::filesystem::path&, const std::string&, const std::string&) {
    return std::optional<std::string>("找不到 scrcpy");
  };
  // When building the arguments fails, the returned text is logged after "[mirror]".
  forward(ev::PeerConnected{phone.id, "Phone", "127.0.0.7"});
  lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[mirror] 找不到 scrcpy"), lines.end());
}

TEST_F(Forwarder, OnlyACodeOfDigitsAndLettersIsCopiedOrShownAsACode) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  harness.add_peer(phone);
  struct Case {
    std::string code;
    bool usable;
  } cases[] = {
      {"G7x9Q2", true},
      {std::string("12\n34\0\x1b", 7), false},
      {"12 34", false},
      {"<b>1</b>", false},
      {"１２３４", false},
  };
  for (const Case& c : cases) {
    std::size_t before = rec->get().size();
    forward(ev::Sms{phone.id, std::nullopt, std::nullopt, c.code, std::nullopt});
    // A usable code produces two calls, copy and toast; an unusable one produces the toast alone.
    ASSERT_TRUE(rec->wait_for(before + (c.usable ? 2 : 1))) << c.code;
    auto calls = rec->get();
    if (c.usable) {
      EXPECT_EQ(calls[before], "phone copy " + c.code);
      EXPECT_EQ(calls[before + 1], "toast 验证码 " + c.code + " | 短信 · 来自Pixel | 已复制到剪贴板");
    } else {
      // Counted as no code: nothing copied, the toast without one.
      EXPECT_EQ(calls[before], "toast 短信 | 短信 · 来自Pixel") << c.code;
    }
  }
  // One usable code at two calls plus four unusable ones at one call each gives six.
  EXPECT_EQ(rec->get().size(), 6u);
}

TEST_F(Forwarder, AWirelessDebuggingNameCannotForgeLogLines) {
  program::testing::StderrCapture err;
  // The name carries a newline, an escape sequence and other control bytes. In the expected output
  // the newline has become a space and the rest is gone, so the hint stays on one line.
  forward(ev::AdbPairHint{"evil\n[pair] paired FAKE DEVICE\x1b[31m\xE2\x80\xAE\r", "127.0.0.1", 37000, std::nullopt});
  EXPECT_EQ(err.text(), "[pair] evil [pair] paired FAKE DEVICE at 127.0.0.1:37000 (connect None)\n");
}

TEST_F(Forwarder, OpenLinkRequestsAreBoundedAndLocalHostsRefused) {
  test::TempDir dir;
  const auto opener = dir / "xdg-open";
  const auto record = dir / "opened";
  // A shell script stands in for the opener and appends each link it gets to the record file.
  test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  auto clock = std::make_shared<rt::FakeSteadyClock>();
  std::vector<std::function<void()>> later;
  LinkGate::Options o = link_gate_options(*app);
  o.start = xdg_open_starter(opener.string());
  o.clock = clock;
  // Scheduled callbacks are collected so the test can run the drop report itself after moving the
  // fake clock.
  o.later = [&](std::chrono::steady_clock::duration, std::function<void()> fn) { later.push_back(std::move(fn)); };
  app->links = LinkGate::make(o);
  auto opened = [&] { return std::filesystem::exists(record) ? test::read_file(record) : std::string(); };
  // Waits up to 30 s for at least the given number of opened links, and until no opener is
  // running.
  auto settled = [&](std::size_t lines) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
      const std::string text = opened();
      if (std::count(text.begin(), text.end(), '\n') >= long(lines) && !app->links->opener_running()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  };

  // 300 links in one go: one opener, the rest dropped and counted.
  for (int i = 0; i < 300; ++i) forward(ev::OpenUrl{"phone", "https://example.com/" + std::to_string(i)});
  // Only the first of 300 links is opened. After the clock moves 10 s and the scheduled callback
  // runs, the 299 dropped links are reported in two lines, for 1 and 298.
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(opened(), "https://example.com/0\n");
  ASSERT_EQ(later.size(), 1u);
  clock->advance(10s);
  later[0]();
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[open-url] dropped 1 link: one opener at a time, one link per second per device"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[open-url] dropped 298 links: one opener at a time, one link per second per device"), 1);

  // Local services are out of reach, whatever the spelling.
  forward(ev::OpenUrl{"phone", "http://127.0.0.1:631/admin"});
  // One fake second between links stays within the one-link-per-second limit, so only the loopback
  // check refuses the first two.
  clock->advance(1s);
  forward(ev::OpenUrl{"phone", "http://0x7f000001:8384/"});
  clock->advance(1s);
  forward(ev::OpenUrl{"phone", "https://example.org/next"});
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(opened(), "https://example.com/0\nhttps://example.org/next\n");
  lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[open-url] refused a link to a loopback host: http://127.0.0.1:631/admin"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[open-url] refused a link to a loopback host: http://0x7f000001:8384/"),
            lines.end());
  // Every request still reached the pages.
  EXPECT_EQ(events_named("engine").size(), 303u);
}

}  // namespace
}  // namespace zelto::app::testing
