// adb runs against the stand-in: the joined output, the listings, the
// installed check, the service starts with their exact argument sequences,
// the wake request, and scrcpy started and let go.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/adb/mirror.hpp"
#include "core/adb/service.hpp"
#include "core/adb/wake.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/tool_standin.hpp"

namespace zelto::adb {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::Argv;
using nlohmann::json;

const std::string LINK = "kelvornad://pair?v=1&h=192.168.1.5&p=53317&id=0123456789abcdef&n=PC&t=token";
const std::string LINK_LOOPBACK = "kelvornad://pair?v=1&h=192.168.1.5,127.0.0.1&p=53317&id=0123456789abcdef&n=PC&t=token";

// The daemon argument the tests expect, with the link inside single quotes; a link holding a quote
// is refused instead (see LinkWithAQuoteNeverReachesThePhone).
std::string pair_arg(const std::string& link) { return "--pair '" + link + "'"; }

// Each test gets its own ToolStandIns, whose rules script adb's answers and whose runs record
// every call; progress collects what record()'s callback is given, in order.
class AdbRuns : public ::testing::Test {
 protected:
  test::ToolStandIns tools;
  std::vector<std::string> progress;
  Progress record() {
    return [this](const std::string& t) { progress.push_back(t); };
  }
};

// On success the output and error text are joined untouched; on failure the joined text is trimmed
// at both ends; bytes that are not valid UTF-8 are replaced.
TEST_F(AdbRuns, OutputThenErrorUntrimmedOnSuccessTrimmedOnFailure) {
  tools.set_rules(json::array({
      answer({"ok"}, "  out\n", 0, "err text\n"),
      answer({"fails"}, "  out\n", 1, " adb: error: more\n\n"),
      // "a\xff" "b" on standard output, a cut-off "\xc3" on standard error.
      {{"argv", {"bad-utf8"}}, {"out_hex", "61ff62"}, {"err_hex", "c3"}, {"code", 0}},
      answer({"quiet-failure"}, "", 3),
  }));
  // Each case pairs an argv matched by the rules above with the result run_adb must give; for
  // "fails", the joined "  out\n adb: error: more\n\n" trims to "out\n adb: error: more".
  struct Case {
    Argv argv;
    AdbResult want;
  } cases[] = {
      {{"ok"}, {true, "  out\nerr text\n"}},
      {{"fails"}, {false, "out\n adb: error: more"}},
      {{"bad-utf8"}, {true, "a\xef\xbf\xbd" "b\xef\xbf\xbd"}},
      {{"quiet-failure"}, {false, ""}},
  };
  for (const auto& c : cases) {
    AdbResult r = run_adb(tools.adb(), c.argv);
    EXPECT_EQ(r.ok, c.want.ok) << c.argv[0];
    EXPECT_EQ(r.text, c.want.text) << c.argv[0];
  }
  // Every run read /dev/null, each argument passed as one.
  for (const auto& run : tools.runs()) EXPECT_EQ(run.input, "");
  // The recorded argv equals the given one, so the space, the semicolon and the empty string all
  // reach adb as three separate arguments with no word splitting.
  AdbResult spaced = run_adb(tools.adb(), {"shell", "a b; c", ""});
  EXPECT_TRUE(spaced.ok);
  EXPECT_EQ(tools.argvs().back(), (Argv{"shell", "a b; c", ""}));
}

TEST_F(AdbRuns, InputReachesStandardInput) {
  // The third argument is fed to adb's standard input; the record shows it arrived unchanged, its
  // line feed included.
  run_adb(tools.adb(), {"pair", "1.2.3.4:5"}, std::string("secret\n"));
  ASSERT_EQ(tools.runs().size(), 1u);
  EXPECT_EQ(tools.runs()[0].input, "secret\n");
}

TEST_F(AdbRuns, StartFailureGivesTheSystemText) {
  // A program that cannot be started gives ok false and the fixed prefix followed by the system's
  // text for the error.
  AdbResult missing = run_adb(tools.folder() / "no-such-adb", {"devices"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "无法运行 adb：No such file or directory");
  // A bare name is a file of the current folder, never one found on PATH.
  AdbResult bare = run_adb("adb", {"devices"});
  EXPECT_EQ(bare.text, "无法运行 adb：No such file or directory");
  // The listing helpers turn the same start failure into empty results rather than an error.
  EXPECT_TRUE(list_adb_devices(tools.folder() / "no-such-adb").empty());
  EXPECT_TRUE(mdns_services(tools.folder() / "no-such-adb").empty());
}

// An adb that hangs (a phone that stopped answering) ends at the run's limit,
// killed and reaped; the tied stopper ends a run at once, and every later one
// is not started.
TEST_F(AdbRuns, AHungAdbEndsAtItsLimitOrWhenStopped) {
  // This rule prints the header and then hangs, so only the time limit or the stopper can end the
  // run.
  tools.set_rules(json::array({json{{"argv", {"devices"}}, {"out", "List of devices attached\n"}, {"hang", true}}}));
  // kill with signal 0 still succeeds on an unreaped zombie, so ESRCH here means the process both
  // ended and was reaped.
  auto gone = [](int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; };

  // On a loaded machine the limit may pass before the stand-in has even
  // noted its run: what must hold either way is that no child is left,
  // running or unreaped.
  const std::set<pid_t> children_before = test::children_of(::getpid());
  // std::nullopt gives no input; 300ms is this run's limit instead of the default.
  AdbResult timed_out = run_adb(tools.adb(), {"devices"}, std::nullopt, 300ms);
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.text, "adb 运行超时，已停止");
  for (pid_t pid : test::children_of(::getpid())) EXPECT_TRUE(children_before.count(pid)) << "child " << pid << " left behind";
  ASSERT_LE(tools.runs().size(), 1u);
  if (!tools.runs().empty()) {
    EXPECT_TRUE(gone(tools.runs()[0].pid));
  }

  // tie_adb_runs makes later run_adb calls watch this stopper without being passed it; it is
  // untied with nullptr at the end.
  auto stop = std::make_shared<proc::Stopper>();
  tie_adb_runs(stop);
  const std::size_t before = tools.runs().size();
  // The stop is requested only once the hung run has been recorded, so it lands while run_adb is
  // waiting on a live child, not before the start.
  std::thread quit([&] {
    tools.wait_runs(before + 1);
    stop->request();
  });
  AdbResult stopped = run_adb(tools.adb(), {"devices"});  // the default limit is far away
  quit.join();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.text, "adb 已停止");
  // Exactly one more run: the hung one, whose process the stop killed and reaped.
  ASSERT_EQ(tools.runs().size(), before + 1);
  EXPECT_TRUE(gone(tools.runs().back().pid));
  // Once the stopper is set, run_adb and ready_serials return at once without starting adb, as the
  // unchanged run count checks.
  EXPECT_EQ(run_adb(tools.adb(), {"devices"}).text, "adb 已停止");
  EXPECT_TRUE(ready_serials(tools.adb()).empty());
  EXPECT_EQ(tools.runs().size(), before + 1) << "nothing started after the stop";
  // Untying restores normal runs for the tests that follow in this process.
  tie_adb_runs(nullptr);
}

// ready_serials keeps only entries in state device, in adb's order, so the offline and
// unauthorized ones drop out while the address-named device stays.
TEST_F(AdbRuns, ListingsThroughAdb) {
  tools.set_rules(json::array({
      answer({"devices"},
             test::devices_output({{"R58M123", "device"}, {"emulator-5554", "offline"}, {"ABC", "unauthorized"},
                                   {"192.168.1.5:5555", "device"}})),
      answer({"mdns", "services"},
             test::mdns_output({{"adb-R58M123-abc", "_adb-tls-connect._tcp", "192.168.1.5:37123"}})),
  }));
  EXPECT_EQ(ready_serials(tools.adb()), (std::vector<std::string>{"R58M123", "192.168.1.5:5555"}));
  EXPECT_EQ(list_adb_devices(tools.adb()).size(), 4u);
  EXPECT_EQ(mdns_services(tools.adb()),
            (std::vector<MdnsService>{{"adb-R58M123-abc", "_adb-tls-connect._tcp", "192.168.1.5:37123"}}));
  // ready_serials and list_adb_devices each run devices once, so the three calls make three runs.
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{{"devices"}, {"devices"}, {"mdns", "services"}}));

  // A failing adb lists nothing, whatever it printed.
  tools.set_rules(json::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}}), 1),
                               answer({"mdns", "services"}, test::mdns_output({{"a", "b", "1.2.3.4:5"}}), 1)}));
  EXPECT_TRUE(ready_serials(tools.adb()).empty());
  EXPECT_TRUE(mdns_services(tools.adb()).empty());
}

// The check counts as installed only when the run succeeds and a versionName line has a non-empty
// value, and that line is looked for on the error stream too.
TEST_F(AdbRuns, InstalledCheckTable) {
  struct Case {
    json rule;
    bool installed;
  } cases[] = {
      {test::app_installed("S"), true},
      {test::app_missing("S"), false},
      {answer(test::installed_check_argv("S"), "    versionName=\n"), false},
      {answer(test::installed_check_argv("S"), "    versionName=2.1.0\n", 1), false},
      {answer(test::installed_check_argv("S"), "", 0, "    versionName=2.1.0\n"), true},  // error stream counts
  };
  // The rules are replaced per case on the same tools, so argvs accumulate and only the last one
  // is checked after the loop.
  for (const auto& c : cases) {
    tools.set_rules(json::array({c.rule}));
    AdbResult r = check_app_installed(tools.adb(), "S");
    EXPECT_EQ(r.ok, c.installed) << c.rule.dump();
    // Every not-installed outcome gives the same fixed message, whatever the reason.
    if (!c.installed) {
      EXPECT_EQ(r.text, "手机上还没有安装 Zelto。请回到第 1 步扫码安装，再重试。");
    }
  }
  EXPECT_EQ(tools.argvs().back(), test::installed_check_argv("S"));
}

// With reverse set and a working reverse the order is check, reverse, grant, daemon; the daemon
// gets the loopback link and one progress line is emitted.
TEST_F(AdbRuns, StartWithPairingReversesAndRewritesTheLink) {
  tools.set_rules(json::array({test::app_installed("R58M123")}));
  AdbResult r = start_service_with_pairing(tools.adb(), "R58M123", LINK, true, record());
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{test::installed_check_argv("R58M123"), test::reverse_argv("R58M123"),
                                              test::grant_argv("R58M123"),
                                              test::daemon_argv("R58M123", pair_arg(LINK_LOOPBACK))}));
  EXPECT_EQ(progress, (std::vector<std::string>{"正在启动手机服务…"}));
}

TEST_F(AdbRuns, StartWithPairingTable) {
  const json installed = test::app_installed("S");
  const json reverse_fails = answer(test::reverse_argv("S"), "", 1, "adb: error: cannot bind listener\n");
  const json grant_fails = answer(test::grant_argv("S"), "", 1, "Exception\n");
  const json daemon_fails = answer(test::daemon_argv("S", pair_arg(LINK)), "", 1, " failed\n");
  // A missing app stops before any progress line; a failing reverse keeps the original link and
  // still succeeds; a failing grant never changes the result; the daemon's error text is trimmed
  // into the result.
  struct Case {
    const char* name;
    json rules;
    bool reverse;
    AdbResult want;
    std::vector<Argv> runs;
    std::size_t progress;
  } cases[] = {
      {"not installed: nothing else runs",
       json::array({test::app_missing("S")}),
       true,
       {false, "手机上还没有安装 Zelto。请回到第 1 步扫码安装，再重试。"},
       {test::installed_check_argv("S")},
       0},
      {"reverse failing: the link stays, the start goes on",
       json::array({installed, reverse_fails}),
       true,
       {true, ""},
       {test::installed_check_argv("S"), test::reverse_argv("S"), test::grant_argv("S"),
        test::daemon_argv("S", pair_arg(LINK))},
       1},
      {"without the reverse flag: no reverse",
       json::array({installed}),
       false,
       {true, ""},
       {test::installed_check_argv("S"), test::grant_argv("S"), test::daemon_argv("S", pair_arg(LINK))},
       1},
      {"the grant's result is ignored",
       json::array({installed, grant_fails}),
       false,
       {true, ""},
       {test::installed_check_argv("S"), test::grant_argv("S"), test::daemon_argv("S", pair_arg(LINK))},
       1},
      {"the daemon's failure is the result",
       json::array({installed, daemon_fails}),
       false,
       {false, "failed"},
       {test::installed_check_argv("S"), test::grant_argv("S"), test::daemon_argv("S", pair_arg(LINK))},
       1},
  };
  // Each case uses a fresh ToolStandIns so earlier cases' runs don't mix in, while the fixture's
  // progress is cleared by hand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ToolStandIns fresh;
    fresh.set_rules(c.rules);
    progress.clear();
    AdbResult r = start_service_with_pairing(fresh.adb(), "S", LINK, c.reverse, record());
    EXPECT_EQ(r.ok, c.want.ok);
    EXPECT_EQ(r.text, c.want.text);
    EXPECT_EQ(fresh.argvs(), c.runs);
    EXPECT_EQ(progress.size(), c.progress);
  }
}

// The link holds a single quote, so the start fails before any adb run or progress line.
TEST_F(AdbRuns, LinkWithAQuoteNeverReachesThePhone) {
  tools.set_rules(json::array({test::app_installed("S")}));
  AdbResult r = start_service_with_pairing(tools.adb(), "S", "kelvornad://pair?v=1&h=1.2.3.4&p=1&n=a'b", true, record());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "配对链接含有单引号，不能传给手机");
  EXPECT_TRUE(tools.runs().empty());
  EXPECT_TRUE(progress.empty());
}

// The plain start runs check, grant and daemon with an empty extra argument, and never a reverse.
TEST_F(AdbRuns, PlainStartOnOneDevice) {
  tools.set_rules(json::array({test::app_installed("S")}));
  EXPECT_TRUE(start_phone_service(tools.adb(), "S").ok);
  EXPECT_EQ(tools.argvs(),
            (std::vector<Argv>{test::installed_check_argv("S"), test::grant_argv("S"), test::daemon_argv("S", "")}));

  // With the app missing only the check runs, and its message is the result.
  test::ToolStandIns missing;
  missing.set_rules(json::array({test::app_missing("S")}));
  AdbResult r = start_phone_service(missing.adb(), "S");
  EXPECT_EQ(r.text, "手机上还没有安装 Zelto。请回到第 1 步扫码安装，再重试。");
  EXPECT_EQ(missing.argvs(), (std::vector<Argv>{test::installed_check_argv("S")}));
}

TEST_F(AdbRuns, StartOnAllDevices) {
  // start_service_all lists devices, starts the daemon on each ready one in order, and on failure
  // reports one "serial: text" line per failing device, joined by line feeds; the "*"/"**" rule
  // answers both daemon starts with status 1 and no text, giving "A: \nB: ".
  struct Case {
    const char* name;
    json rules;
    AdbResult want;
    std::vector<Argv> runs;
  } cases[] = {
      {"one of two failing",
       json::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}, {"XYZ", "device"}})),
                    answer(test::daemon_argv("XYZ", ""), "", 1, "error: device offline\n")}),
       {false, "XYZ: error: device offline"},
       {{"devices"}, test::daemon_argv("R58M123", ""), test::daemon_argv("XYZ", "")}},
      {"both failing: one line each",
       json::array({answer({"devices"}, test::devices_output({{"A", "device"}, {"B", "device"}})),
                    answer({"-s", "*", "shell", "**"}, "", 1)}),
       {false, "A: \nB: "},
       {{"devices"}, test::daemon_argv("A", ""), test::daemon_argv("B", "")}},
      {"all started; only ready devices count",
       json::array({answer({"devices"}, test::devices_output({{"A", "device"}, {"U", "unauthorized"}, {"B", "device"}}))}),
       {true, "已在 2 台设备上启动手机服务"},
       {{"devices"}, test::daemon_argv("A", ""), test::daemon_argv("B", "")}},
      {"no ready device",
       json::array({answer({"devices"}, test::devices_output({{"U", "unauthorized"}}))}),
       {false, "没有检测到手机。请用 USB 连接并允许 USB 调试，或使用无线配对。"},
       {{"devices"}}},
  };
  // Each case gets fresh tools, so the run list holds only this case's devices listing and starts;
  // the unauthorized device never gets a start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ToolStandIns fresh;
    fresh.set_rules(c.rules);
    AdbResult r = start_service_all(fresh.adb());
    EXPECT_EQ(r.ok, c.want.ok);
    EXPECT_EQ(r.text, c.want.text);
    EXPECT_EQ(fresh.argvs(), c.runs);
  }
}

// Collects each line handed to its sink; the callback keeps this, so a Lines must outlive every
// use of the sink.
class Lines {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) { lines_.push_back(l); };
  }
  std::vector<std::string> lines_;
};

// wake_worker connects, runs the plain start, then disconnects, logging a header line and the
// start's outcome.
TEST_F(AdbRuns, WakeConnectsStartsAndDisconnects) {
  const std::string addr = "192.168.1.5:5555";
  tools.set_rules(json::array({answer({"connect", addr}, "connected to " + addr + "\n"), test::app_installed(addr)}));
  Lines out;
  // With an adb path given, the environment table can stay empty.
  wake_worker(addr, tools.adb().string(), program::env_table({}), out.sink());
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{{"connect", addr}, test::installed_check_argv(addr),
                                              test::grant_argv(addr), test::daemon_argv(addr, ""),
                                              {"disconnect", addr}}));
  EXPECT_EQ(out.lines_, (std::vector<std::string>{"[wake] " + addr, "[wake] start daemon on " + addr + ": ok"}));
}

// A connect counts only when its output says connected ("already connected" included); otherwise
// that output, or adb's error, is the failure line. A missing app skips grant and daemon but still
// disconnects, and the start's message appears quoted.
TEST_F(AdbRuns, WakeTable) {
  const std::string addr = "192.168.1.5:5555";
  struct Case {
    const char* name;
    json rules;
    std::vector<std::string> lines;
    std::vector<Argv> runs;
  } cases[] = {
      {"refused connect: nothing started",
       json::array({answer({"connect", addr}, "failed to connect to '" + addr + "': Connection refused\n")}),
       {"[wake] " + addr, "[wake] adb connect " + addr + " failed: failed to connect to '" + addr +
                              "': Connection refused"},
       {{"connect", addr}}},
      {"adb failing on connect",
       json::array({answer({"connect", addr}, "", 1, "adb: error: timeout\n")}),
       {"[wake] " + addr, "[wake] adb connect " + addr + " failed: adb: error: timeout"},
       {{"connect", addr}}},
      {"already connected; the app missing is reported quoted",
       json::array({answer({"connect", addr}, "already connected to " + addr + "\n"), test::app_missing(addr)}),
       {"[wake] " + addr, "[wake] start daemon on " + addr +
                              ": \"手机上还没有安装 Zelto。请回到第 1 步扫码安装，再重试。\""},
       {{"connect", addr}, test::installed_check_argv(addr), {"disconnect", addr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ToolStandIns fresh;
    fresh.set_rules(c.rules);
    Lines out;
    wake_worker(addr, fresh.adb().string(), program::env_table({}), out.sink());
    EXPECT_EQ(out.lines_, c.lines);
    EXPECT_EQ(fresh.argvs(), c.runs);
  }
  // Without an adb path the worker looks for adb on the given PATH; a folder without adb yields
  // the "no adb" line and no run.
  Lines none;
  wake_worker(addr, std::nullopt, program::env_table({{"PATH", (tools.folder() / "empty").string()}}), none.sink());
  EXPECT_EQ(none.lines_, (std::vector<std::string>{"[wake] " + addr, "[wake] no adb"}));
}

TEST_F(AdbRuns, ScrcpyIsStartedAndReapedWithoutAWait) {
  // scrcpy_args gives std::nullopt once scrcpy has started, or an error text otherwise; it does
  // not wait, so the run is awaited through the tools' records.
  EXPECT_EQ(scrcpy_args(tools.scrcpy(), "fe80::1", "Best"), std::nullopt);
  ASSERT_TRUE(tools.wait_runs(1, 30s, "scrcpy"));
  auto run = tools.runs("scrcpy").at(0);
  // The IPv6 address gets ":5555" appended as it stands, with no brackets, and quality "Best"
  // gives these size, frame rate and bit rate flags.
  EXPECT_EQ(run.argv, (Argv{"--tcpip=fe80::1:5555", "--max-size=1600", "--max-fps=60", "--video-bit-rate=8M"}));
  // It ended by itself; its entry leaves the process table.
  EXPECT_TRUE(test::wait_process_gone(run.pid, 30s)) << "scrcpy " << run.pid << " stays in the process table";

  // A program that cannot be started gives the system's error text alone, with no prefix.
  auto missing = scrcpy_args(tools.folder() / "gone", "1.2.3.4", "best");
  EXPECT_EQ(missing, "No such file or directory");
}

}  // namespace
}  // namespace zelto::adb
