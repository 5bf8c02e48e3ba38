// The IPC dispatcher: its table against the pages' command list, argument
// reading with the exact texts pages see, one answer on every path, and where
// handlers run.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/ipc/dispatcher.hpp"
#include "app/ui_thread.hpp"
#include "core/rt/runtime.hpp"
#include "platform/fake/desktop.hpp"

using namespace zelto;
using namespace zelto::app;
using namespace zelto::app::ipc;
using namespace std::chrono_literals;

namespace {

// The record of one call's replies: how many came, what the last one carried, and whether
// dispatch_command reported the name as known.
struct Answer {
  // Counts every call of the reply; the tests expect exactly 1, so a path that answers twice shows
  // here as 2.
  int replies = 0;
  // Overwritten by each reply, so after two replies it holds only the second.
  Outcome outcome;
  // dispatch_command's return: false for a name not in the table, true for any row of it, even one
  // with no handler, which is answered "not built yet".
  bool handled = false;
};

// Each test gets a fresh fake UI loop, a runtime and a dispatcher over both; ui and runtime are
// declared before d, so they are built before it and destroyed after it.
class DispatcherTest : public ::testing::Test {
 protected:
  // The runtime is started before any dispatch, since async handlers are checked to run on its
  // engine thread and outside ones on its own threads.
  void SetUp() override { runtime.start(); }

  // Dispatches on the UI thread and waits for the answer(s).
  std::shared_ptr<Answer> ask(const std::string& command, const std::string& args_json = "{}") {
    // Any JSON is accepted here, an array too; the argument cases use one to show that arguments
    // which are not an object leave every key absent.
    Arguments args = json::parse(args_json);
    // Arguments go through ask_with so that tests can also pass a Bytes payload instead of parsed
    // JSON.
    return ask_with(command, std::move(args));
  }
  std::shared_ptr<Answer> ask_with(const std::string& command, Arguments args) {
    // The reply lambda holds its own copy of this pointer, so the record stays alive for however
    // long the dispatcher keeps the reply.
    auto answer = std::make_shared<Answer>();
    Call call;
    // The label reaches a handler that takes a Caller; stage_phone's handler returns it as the
    // leading "main".
    call.label = "main";
    call.command = command;
    call.args = std::move(args);
    call.reply = [answer](Outcome o) {
      ++answer->replies;
      answer->outcome = std::move(o);
    };
    // A sync command has already replied by the time this returns, an async or outside one has
    // not.
    answer->handled = d.dispatch_command(std::move(call));
    // The test thread runs the fake loop's queued work until a reply has come; a false result
    // names the command that was never answered.
    EXPECT_TRUE(ui->drain_until([&] { return answer->replies > 0; })) << command << " was never answered";
    // Anything more that was posted runs too: a second answer would show.
    ui->drain_until([] { return false; }, 30ms);
    return answer;
  }

  std::shared_ptr<platform::fake::FakeUiLoop> ui = std::make_shared<platform::fake::FakeUiLoop>();
  rt::Runtime runtime{1, outside_options()};
  Dispatcher d{ui, runtime.executor()};

  // With two running and one waiting per place, a third and fourth call to one hung place are
  // queued and refused: the outside test dispatches four mkdirs under /mnt and sees two held, one
  // waiting, and the fourth answered at once.
  static rt::OutsideWork::Options outside_options() {
    rt::OutsideWork::Options o;
    o.threads = 8;
    o.per_place = 2;
    o.waiting_per_place = 1;
    return o;
  }
};

// A fixed place given to outside handlers whose commands all share it, instead of one computed
// from their arguments.
const rt::Place SERVER{"server:test", "测试服务器"};

// Fails the test when the outcome is a success, printing the value's dump, and returns the error
// text either way.
std::string error_of(const std::shared_ptr<Answer>& a) {
  EXPECT_FALSE(a->outcome.ok()) << a->outcome.value().dump();
  return a->outcome.error_text();
}

// getline keeps empty fields between separators but yields nothing for a trailing one: "a\t\tb"
// gives three fields, "a\t" gives one.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the table

TEST(CommandTable, MatchesThePagesCommandList) {
  // ZELTO_SOURCE_DIR is a string literal joined to the fixture's relative path at compile time.
  std::ifstream in(ZELTO_SOURCE_DIR "/tests/fixtures/ipc_commands.tsv");
  ASSERT_TRUE(in) << "fixture missing";
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') rows.push_back(split(line, '\t'));
  // The row count is pinned so that a fixture that lost or gained a line fails here, before rows
  // are compared by position.
  ASSERT_EQ(rows.size(), 87u);
  auto table = command_table();
  // Rows are compared by index, so the table must list commands in the fixture's order.
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CommandSpec& c = table[i];
    SCOPED_TRACE(rows[i][0]);
    EXPECT_EQ(c.name, rows[i][0]);
    // Any row that is not Runs::sync is written as "async" here.
    EXPECT_EQ(c.runs == Runs::sync ? "sync" : "async", rows[i][1]);
    std::string args;
    for (const ArgSpec& a : c.args) {
      if (!args.empty()) args += ", ";
      // Each argument becomes "`key` type", joined by ", ", so two arguments read like "`req`
      // <type>, `accept` <type>".
      args += "`" + std::string(a.key) + "` " + std::string(arg_type_name(a.type));
    }
    // A command with no arguments is written as an em dash, as in the fixture.
    if (args.empty()) args = "—";
    std::string want = rows[i][2];
    // The list notes the default of one optional argument beside its type.
    if (auto note = want.find(" (none: 50)"); note != std::string::npos) want.erase(note);
    EXPECT_EQ(args, want);
  }
  // Lookup returns a pointer into the same table and matches exactly: a different case or a
  // trailing space finds nothing.
  EXPECT_EQ(find_command("get_state"), &table[0]);
  EXPECT_EQ(find_command("Get_state"), nullptr);
  EXPECT_EQ(find_command("get_state "), nullptr);
}

// ---------------------------------------------------------------- arguments

TEST_F(DispatcherTest, ArgumentCasesAnswerWithTheExactTexts) {
  // Every row is answered "not built yet" once its arguments were read, so the
  // argument errors show on rows nobody has registered.
  struct Case {
    const char* command;
    const char* args;
    // A null error means the arguments are read successfully and the answer is then the row's "not
    // built yet" text.
    const char* error;  // nullptr: the arguments are good
  };
  // Integer bounds are checked at their edges: 18446744073709551615 fits u64 while one more is
  // read as a floating point and refused; 4294967295 fits u32 while 4294967296 does not;
  // 9223372036854775808 is one past i64. A job may be an object or a five-element array, and a
  // record's error names the argument holding it, not the inner field.
  const Case cases[] = {
      // Wrong types, one per argument type.
      {"answer_pair", R"({"req":"5","accept":true})",
       "invalid args `req` for command `answer_pair`: invalid type: string \"5\", expected u64"},
      {"answer_pair", R"({"req":5})",
       "invalid args `accept` for command `answer_pair`: command answer_pair missing required key accept"},
      {"answer_pair", R"({"req":1,"accept":"yes"})",
       "invalid args `accept` for command `answer_pair`: invalid type: string \"yes\", expected a boolean"},
      {"answer_pair", R"({"req":null,"accept":true})",
       "invalid args `req` for command `answer_pair`: invalid type: null, expected u64"},
      {"answer_pair", R"({"req":-1,"accept":true})",
       "invalid args `req` for command `answer_pair`: invalid value: integer `-1`, expected u64"},
      {"answer_pair", R"({"req":18446744073709551616,"accept":true})",
       "invalid args `req` for command `answer_pair`: invalid type: floating point `1.8446744073709552e19`, "
       "expected u64"},
      {"answer_pair", R"({"req":2.5,"accept":true})",
       "invalid args `req` for command `answer_pair`: invalid type: floating point `2.5`, expected u64"},
      {"answer_pair", R"({"req":18446744073709551615,"accept":false})", nullptr},
      {"unpair", R"({"id":5})", "invalid args `id` for command `unpair`: invalid type: integer `5`, expected a string"},
      {"unpair", R"({"id":null})", "invalid args `id` for command `unpair`: invalid type: null, expected a string"},
      {"unpair", R"({})", "invalid args `id` for command `unpair`: command unpair missing required key id"},
      {"pick_and_send", R"({"peer":true})",
       "invalid args `peer` for command `pick_and_send`: invalid type: boolean `true`, expected a string"},
      {"pick_and_send", R"({"peer":null,"more":1})", nullptr},  // extra keys are ignored
      {"pick_and_send", R"({})", nullptr},
      {"set_paused", R"({"paused":true})", nullptr},  // absent and null both mean no limit
      {"set_paused", R"({"minutes":null,"paused":true})", nullptr},
      {"set_paused", R"({"minutes":"5","paused":true})",
       "invalid args `minutes` for command `set_paused`: invalid type: string \"5\", expected u64"},
      {"set_paused", R"({"minutes":-1,"paused":true})",
       "invalid args `minutes` for command `set_paused`: invalid value: integer `-1`, expected u64"},
      {"set_paused", R"({"minutes":5})",
       "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      {"queue_clear", R"({})", nullptr},
      {"queue_clear", R"({"qid":null})", nullptr},
      {"phone_thumb", R"({"peer":"p","path":"/a","px":4294967296})",
       "invalid args `px` for command `phone_thumb`: invalid value: integer `4294967296`, expected u32"},
      {"phone_thumb", R"({"peer":"p","path":"/a","px":-1})",
       "invalid args `px` for command `phone_thumb`: invalid value: integer `-1`, expected u32"},
      {"phone_thumb", R"({"peer":"p","path":"/a","px":"96"})",
       "invalid args `px` for command `phone_thumb`: invalid type: string \"96\", expected u32"},
      {"phone_thumb", R"({"peer":"p","path":"/a","px":4294967295})", nullptr},
      {"set_alias", R"({})", "invalid args `id` for command `set_alias`: command set_alias missing required key id"},
      {"cloud_history", R"({"before":1.5})",
       "invalid args `before` for command `cloud_history`: invalid type: floating point `1.5`, expected i64"},
      {"cloud_history", R"({"before":9223372036854775808})",
       "invalid args `before` for command `cloud_history`: invalid value: integer `9223372036854775808`, expected i64"},
      {"cloud_history", R"({"before":-5,"limit":null})", nullptr},
      {"cloud_update_prefs", R"({"notifications":"on"})",
       "invalid args `notifications` for command `cloud_update_prefs`: invalid type: string \"on\", expected a "
       "boolean"},
      {"cloud_update_prefs", R"({})", nullptr},
      {"local_delete", R"({"paths":["a",1]})",
       "invalid args `paths` for command `local_delete`: invalid type: integer `1`, expected a string"},
      {"local_delete", R"({"paths":"a"})",
       "invalid args `paths` for command `local_delete`: invalid type: string \"a\", expected a sequence"},
      {"local_delete", R"({"paths":[]})", nullptr},
      {"set_settings", R"({"patch":null})", nullptr},
      {"set_settings", R"({})",
       "invalid args `patch` for command `set_settings`: command set_settings missing required key patch"},
      {"queue_add", R"({"job":{"dir":"up","peer":"p","paths":["/a"],"dest":"/d"}})", nullptr},
      {"queue_add", R"({"job":["down","p",["/a"],"/d",true]})", nullptr},
      {"queue_add", R"({"job":["up","p",["/a"]]})",
       "invalid args `job` for command `queue_add`: invalid length 3, expected struct Job with 5 elements"},
      {"queue_add", R"({"job":{"dir":"up","peer":"p","paths":["/a"]}})",
       "invalid args `job` for command `queue_add`: missing field `dest`"},
      {"queue_add", R"({"job":{"dir":"up","peer":"p","paths":[1],"dest":"/d"}})",
       "invalid args `job` for command `queue_add`: invalid type: integer `1`, expected a string"},
      {"queue_add", R"({"job":"up"})",
       "invalid args `job` for command `queue_add`: invalid type: string \"up\", expected struct Job"},
      {"stage_phone", R"({"peer":"p","files":[{"path":"/a","size":1,"mtime":2}]})", nullptr},
      {"stage_phone", R"({"peer":"p","files":[{"path":"/a","size":-1,"mtime":2}]})",
       "invalid args `files` for command `stage_phone`: invalid value: integer `-1`, expected u64"},
      {"stage_phone", R"({"peer":"p","files":[{"path":"/a","size":1}]})",
       "invalid args `files` for command `stage_phone`: missing field `mtime`"},
      {"stage_phone", R"({"peer":"p","files":[{"path":"/a","size":1.5,"mtime":2}]})",
       "invalid args `files` for command `stage_phone`: invalid type: floating point `1.5`, expected u64"},
      {"stage_phone", R"({"peer":"p","files":{}})",
       "invalid args `files` for command `stage_phone`: invalid type: map, expected a sequence"},
      // Arguments that are not an object: every key is absent.
      {"answer_pair", R"([5,true])",
       "invalid args `req` for command `answer_pair`: command answer_pair missing required key req"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Each case is a separate dispatch with its own reply record.
    auto a = ask(c.command, c.args);
    EXPECT_EQ(a->replies, 1);
    // No handler is registered in this test, yet every row counts as handled.
    EXPECT_TRUE(a->handled);
    // A case with good arguments still fails, with "not built yet", which shows the arguments are
    // read before the missing handler is noticed.
    if (c.error)
      EXPECT_EQ(error_of(a), c.error);
    else
      EXPECT_EQ(error_of(a), "`" + std::string(c.command) + "` is not built yet");
  }
}

TEST_F(DispatcherTest, HandlersReceiveTheReadValues) {
  std::vector<std::string> seen;
  // The handler's parameter types decide how each argument is read: here a u64 and a boolean, in
  // the row's order.
  d.sync("answer_pair", [&](std::uint64_t req, bool accept) {
    seen.push_back(std::to_string(req) + (accept ? " yes" : " no"));
  });
  // An optional parameter turns an absent or null key into nullopt, shown as "none".
  d.sync("set_paused", [&](std::optional<std::uint64_t> minutes, bool paused) {
    seen.push_back((minutes ? std::to_string(*minutes) : "none") + (paused ? " paused" : " running"));
  });
  // A five-element job array sets mv, so the second queue_add records "mv" and the object form,
  // which gives no mv, records "cp".
  d.sync("queue_add", [&](const Job& job) {
    seen.push_back(job.dir + " " + job.peer + " " + job.paths.at(0) + " " + job.dest + (job.mv ? " mv" : " cp"));
  });
  // A json::Value parameter receives the argument as it came, null included.
  d.sync("set_settings", [&](const json::Value& patch) { seen.push_back("patch " + patch.dump()); });
  d.outside("cloud_history", SERVER, [&](std::optional<std::int64_t> before, std::optional<std::int64_t> limit) {
    seen.push_back(std::to_string(before.value_or(0)) + " " + (limit ? std::to_string(*limit) : "none"));
  });
  // A Caller may come before the arguments; whatever the handler returns becomes the outcome's
  // value.
  d.outside("stage_phone", SERVER, [&](const Caller& caller, std::string peer, std::vector<PhoneFile> files) {
    return caller.label + " " + peer + " " + files.at(0).path + " " + std::to_string(files[0].size) + " " +
           std::to_string(files[0].mtime);
  });

  EXPECT_TRUE(ask("answer_pair", R"({"req":18446744073709551615,"accept":false})")->outcome.ok());
  EXPECT_TRUE(ask("set_paused", R"({"paused":true})")->outcome.ok());
  // The extra key "x" is ignored and minutes is read as 5.
  EXPECT_TRUE(ask("set_paused", R"({"minutes":5,"paused":false,"x":[1]})")->outcome.ok());
  EXPECT_TRUE(ask("queue_add", R"({"job":{"dir":"up","peer":"p","paths":["/a"],"dest":"/d"}})")->outcome.ok());
  EXPECT_TRUE(ask("queue_add", R"({"job":["down","p",["/b"],"/e",true]})")->outcome.ok());
  EXPECT_TRUE(ask("set_settings", R"({"patch":null})")->outcome.ok());
  EXPECT_TRUE(ask("cloud_history", R"({"before":-5})")->outcome.ok());
  auto staged = ask("stage_phone", R"({"peer":"p","files":[{"path":"/sdcard/a.jpg","size":10,"mtime":20}]})");
  ASSERT_TRUE(staged->outcome.ok()) << staged->outcome.error_text();
  EXPECT_EQ(staged->outcome.value(), "main p /sdcard/a.jpg 10 20");

  // seen follows the order of the asks, even for the outside handler on another thread, because
  // each ask waits for its reply before the next starts.
  EXPECT_EQ(seen, (std::vector<std::string>{"18446744073709551615 no", "none paused", "5 running",
                                            "up p /a /d cp", "down p /b /e mv", "patch null", "-5 none"}));
}

// A bytes payload fails the first argument a command reads, required or optional, while a command
// with no arguments runs and ignores the payload.
TEST_F(DispatcherTest, BytesPayloadFailsEveryArgumentButRunsArgumentlessCommands) {
  d.sync("get_state", [] { return json::Value{{"ok", 1}}; });
  auto a = ask_with("answer_pair", Bytes{1, 2, 3});
  EXPECT_EQ(error_of(a),
            "invalid args `req` for command `answer_pair`: command answer_pair expected a value for key req but the "
            "IPC call used a bytes payload");
  // pick_and_send's peer may be absent in JSON, yet with a bytes payload it still fails.
  auto b = ask_with("pick_and_send", Bytes{});  // optional arguments too
  EXPECT_EQ(error_of(b),
            "invalid args `peer` for command `pick_and_send`: command pick_and_send expected a value for key peer but "
            "the IPC call used a bytes payload");
  auto c = ask_with("get_state", Bytes{9});
  ASSERT_TRUE(c->outcome.ok());
  EXPECT_EQ(c->outcome.value()["ok"], 1);
}

// read_job is called directly on a reader, outside any command.
TEST_F(DispatcherTest, RecordsReadStrictlyOnTheirOwn) {
  json::Reader dup(R"({"dir":"up","dir":"down","peer":"p","paths":[],"dest":"/d"})");
  try {
    read_job(dup);
    // FAIL only runs if read_job returned instead of throwing for the repeated key.
    FAIL() << "a duplicate field was accepted";
  } catch (const json::DecodeError& e) {
    EXPECT_EQ(e.message(), "duplicate field `dir`");
  }
  // Four elements are accepted with mv false, whereas three are refused as too short, so the fifth
  // element is the only optional one.
  json::Reader four(R"(["up","p",["/a"],"/d"])");
  EXPECT_EQ(read_job(four), (Job{"up", "p", {"/a"}, "/d", false}));
}

// ---------------------------------------------------------------- names

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  // With a handler registered, the near misses below still must not reach it.
  d.sync("get_state", [] { return 1; });
  for (const char* name : {"Get_state", "get_state ", "", "nope"}) {
    auto a = ask(name);
    // An unknown name is not handled but still gets exactly one reply, for the empty name too.
    EXPECT_FALSE(a->handled) << name;
    EXPECT_EQ(a->replies, 1);
    EXPECT_EQ(error_of(a), "Command " + std::string(name) + " not found");
  }
  auto ok = ask("get_state");
  EXPECT_TRUE(ok->handled);
  EXPECT_EQ(ok->outcome.value(), 1);
}

// ---------------------------------------------------------------- answers and threads

TEST_F(DispatcherTest, EveryPathAnswersExactlyOnce) {
  d.sync("get_state", [] { return json::Value{{"a", 1}}; });
  // Returning an empty Outcome succeeds with a null value, which dumps as "null".
  d.sync("unpair", [](std::string id) -> Outcome {
    if (id == "bad") return Outcome::error("没有这台设备");
    return {};
  });
  d.sync("pairing_qr", []() -> json::Value { throw Error("二维码生成失败"); });
  // An exception that is not an Error still becomes the page's error text as it is.
  d.sync("setup_usb", []() -> json::Value { throw std::runtime_error("unexpected"); });
  d.async("adb_start", []() -> net::awaitable<std::string> { co_return "已启动"; });
  // One throw comes before the coroutine first suspends and one after a co_await post; both must
  // become a single error reply.
  d.async("stop_phone_service", [](std::string id) -> net::awaitable<void> {
    if (id == "now") throw Error("立即失败");
    auto executor = co_await net::this_coro::executor;
    co_await net::post(executor, net::use_awaitable);
    throw Error("稍后失败");
  });
  d.outside("local_list", SERVER, [](std::string path) -> json::Value {
    if (path == "x") throw Error("无法打开");
    return json::Value{{"entries", json::Value::array()}};
  });

  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* text;  // the error, or the value's dump
  };
  // set_autostart and hotspot_start have no handler here, so they answer "not built yet"; an id of
  // 7 fails while reading, before the coroutine runs.
  const Case cases[] = {
      {"get_state", "{}", true, R"({"a":1})"},
      {"unpair", R"({"id":"good"})", true, "null"},
      {"unpair", R"({"id":"bad"})", false, "没有这台设备"},
      {"unpair", R"({})", false, "invalid args `id` for command `unpair`: command unpair missing required key id"},
      {"pairing_qr", "{}", false, "二维码生成失败"},
      {"setup_usb", "{}", false, "unexpected"},
      {"set_autostart", R"({"on":true})", false, "`set_autostart` is not built yet"},
      {"adb_start", "{}", true, R"("已启动")"},
      {"stop_phone_service", R"({"id":"now"})", false, "立即失败"},
      {"stop_phone_service", R"({"id":"later"})", false, "稍后失败"},
      {"stop_phone_service", R"({"id":7})", false,
       "invalid args `id` for command `stop_phone_service`: invalid type: integer `7`, expected a string"},
      {"local_list", R"({"path":"x"})", false, "无法打开"},
      {"local_list", R"({"path":"/"})", true, R"({"entries":[]})"},
      {"hotspot_start", "{}", false, "`hotspot_start` is not built yet"},
      {"no_such_command", "{}", false, "Command no_such_command not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto a = ask(c.command, c.args);
    EXPECT_EQ(a->replies, 1);
    EXPECT_EQ(a->outcome.ok(), c.ok);
    EXPECT_EQ(c.ok ? a->outcome.value().dump() : a->outcome.error_text(), c.text);
  }
}

// A page reads an error in the program's words; the words of the tool or
// library beneath (its causes) go to the log, whichever kind of handler threw.
TEST_F(DispatcherTest, AnErrorsCausesGoToTheLogNotToThePage) {
  std::mutex m;
  std::vector<std::string> lines;
  // Lines are collected under a mutex, since outside and async handlers may log from threads other
  // than the test's.
  d.set_log([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  // An Error's second argument lists its causes; the page sees only the message and the log line
  // appends each cause after ": ".
  d.sync("pairing_qr", []() -> json::Value { throw Error("网络错误：无法解析服务器地址", {"Could not resolve host: x"}); });
  // An Error without causes logs no line.
  d.sync("get_state", []() -> json::Value { throw Error("没有原因"); });
  d.outside("local_list", SERVER, [](std::string) -> json::Value {
    // The escape sequence at the end of this cause is absent from the expected log line.
    throw Error("网络错误：连接服务器超时", {"Operation timed out\x1b[31m"});
  });
  d.async("adb_start", []() -> net::awaitable<std::string> {
    // The co_return after the throw only makes the lambda a coroutine; it is never reached.
    throw Error("AI 请求失败: 网络错误：无法连接服务器", {"Failed to connect", "Connection refused"});
    co_return "";
  });
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    const char* logged;  // none: no line
  } cases[] = {
      {"pairing_qr", "{}", "网络错误：无法解析服务器地址",
       "[ipc] pairing_qr failed: 网络错误：无法解析服务器地址: Could not resolve host: x"},
      {"get_state", "{}", "没有原因", nullptr},
      {"local_list", R"({"path":"/"})", "网络错误：连接服务器超时",
       "[ipc] local_list failed: 网络错误：连接服务器超时: Operation timed out"},
      {"adb_start", "{}", "AI 请求失败: 网络错误：无法连接服务器",
       "[ipc] adb_start failed: AI 请求失败: 网络错误：无法连接服务器: Failed to connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    {
      std::lock_guard lock(m);
      // Cleared per case so each case's lines are checked alone.
      lines.clear();
    }
    EXPECT_EQ(error_of(ask(c.command, c.args)), c.answer);
    std::lock_guard lock(m);
    if (c.logged) {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    } else {
      // gtest evaluates the streamed message only when the check fails, so front() is read only
      // when lines is not empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST_F(DispatcherTest, SyncAnswersBeforeReturningAsyncAfterwardsOnTheUiThread) {
  // The test thread is the one that drains the fake loop, so it stands as the UI thread.
  std::thread::id ui_thread = std::this_thread::get_id();
  std::atomic<bool> sync_on_ui{false}, async_on_engine{false}, blocking_off_both{false};
  d.sync("get_state", [&] { sync_on_ui = std::this_thread::get_id() == ui_thread; });
  d.async("adb_start", [&]() -> net::awaitable<std::string> {
    async_on_engine = runtime.on_engine_thread();
    co_return "ok";
  });
  d.outside("local_list", SERVER, [&](std::string) {
    blocking_off_both = std::this_thread::get_id() != ui_thread && !runtime.on_engine_thread();
  });

  // open_files has no handler in this test; its "not built yet" answer still arrives through the
  // UI queue, not during dispatch.
  for (const char* command : {"get_state", "adb_start", "local_list", "open_files"}) {
    SCOPED_TRACE(command);
    int replies = 0;
    std::thread::id answered_on;
    Call call;
    call.command = command;
    // One argument object serves every command; a command that does not read path ignores it.
    call.args = json::parse(R"({"path":"/"})");
    call.reply = [&](Outcome) {
      ++replies;
      answered_on = std::this_thread::get_id();
    };
    d.dispatch_command(std::move(call));
    const bool is_sync = std::string(command) == "get_state";
    // A sync command has answered when dispatch returns; an async one only
    // later, through the UI thread's queue.
    EXPECT_EQ(replies, is_sync ? 1 : 0);
    ASSERT_TRUE(ui->drain_until([&] { return replies > 0; }));
    EXPECT_EQ(replies, 1);
    // Every reply, whichever thread ran the handler, is delivered on the UI thread.
    EXPECT_EQ(answered_on, ui_thread);
  }
  EXPECT_TRUE(sync_on_ui);
  EXPECT_TRUE(async_on_engine);
  EXPECT_TRUE(blocking_off_both);
}

// A command that waits on the outside runs on the outside pool for the place
// its arguments name: a place that hangs holds its own commands only, one
// beyond its share is refused at once, a listing is answered when its place
// stays silent, and the sessions' blocking pool is never used.
TEST_F(DispatcherTest, OutsideCommandsWaitOnlyOnTheirOwnPlace) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  // Each hung handler counts itself under the mutex, wakes the test, then waits up to 20 s for
  // open.
  auto hang = [&] {
    std::unique_lock lock(m);
    ++held;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
  };
  // The place is the path's first four characters: "/mnt/docs/new0" gives "folder:/mnt", and
  // "/home/me" gives "folder:/hom", a different place from /mnt.
  auto folder = [](std::string path) { return rt::Place{"folder:" + path.substr(0, 4), path.substr(0, 4)}; };
  d.outside("local_mkdir", folder, [&](std::string path) {
    if (path.starts_with("/mnt")) hang();
  });
  d.outside("local_list", folder, [&](std::string path) -> json::Value {
    if (path.starts_with("/mnt") || path.starts_with("/nfs")) hang();
    // The trailing 50 ms is handed to this listing's registration; the /nfs listing below is
    // answered with an error while its handler is still hung.
    return path;
  }, 50ms);
  // The blocking pool's only thread is taken for the whole test.
  std::promise<void> release_pool;
  std::shared_future<void> pool_free = release_pool.get_future().share();
  // This task keeps the runtime's blocking pool busy until the end, so any outside command queued
  // there would never run.
  net::post(runtime.pool_executor(), [pool_free] { pool_free.wait(); });

  std::vector<std::shared_ptr<std::optional<Outcome>>> mkdirs;
  for (int i = 0; i < 4; ++i) {
    auto out = std::make_shared<std::optional<Outcome>>();
    Call call;
    call.command = "local_mkdir";
    call.args = json::Value{{"path", "/mnt/docs/new" + std::to_string(i)}};
    call.reply = [out](Outcome o) { *out = std::move(o); };
    // All four are dispatched without waiting, so they compete for /mnt's two running slots and
    // one waiting slot.
    d.dispatch_command(std::move(call));
    mkdirs.push_back(out);
  }
  {
    std::unique_lock lock(m);
    // Waits until two handlers hang, so that both running slots are surely taken before checking
    // the refusal.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held == 2; }));
  }
  // Two run, one waits behind them, the fourth is answered now.
  ASSERT_TRUE(ui->drain_until([&] { return mkdirs[3]->has_value(); }));
  EXPECT_EQ((*mkdirs[3])->error_text(), "「/mnt」没有响应，已有 3 项操作在等待它，请稍后再试");
  // Another folder is answered meanwhile; a listing of the silent one gives up.
  EXPECT_EQ(ask("local_list", R"({"path":"/home/me"})")->outcome.value(), "/home/me");
  EXPECT_EQ(error_of(ask("local_list", R"({"path":"/nfs/share"})")), "无法访问「/nfs」：1 秒内没有响应");
  // A fifth /mnt call is refused too, as the running and waiting slots are still all taken.
  EXPECT_EQ(error_of(ask("local_mkdir", R"({"path":"/mnt/docs/x"})")),
            "「/mnt」没有响应，已有 3 项操作在等待它，请稍后再试");
  {
    std::lock_guard lock(m);
    // open is set under the mutex before notifying, so no hung handler misses the change and waits
    // the full 20 s.
    open = true;
  }
  cv.notify_all();
  // The two running calls end, and the waiting one then gets a slot and succeeds too.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ui->drain_until([&] { return mkdirs[i]->has_value(); }));
    EXPECT_TRUE((*mkdirs[i])->ok()) << (*mkdirs[i])->error_text();
  }
  // Releases the pool task so it ends before the runtime is torn down.
  release_pool.set_value();
}

TEST_F(DispatcherTest, AsyncHandlersReachTheUiThreadThroughRunOnMainThread) {
  std::thread::id ui_thread = std::this_thread::get_id();
  // The loop is copied into the handler so it stays held for however long the handler is kept.
  auto ui_loop = ui;
  d.async("open_files", [ui_loop, ui_thread]() {
    return run_on_main_thread(ui_loop, [ui_thread] { return std::this_thread::get_id() == ui_thread; });
  });
  auto a = ask("open_files");
  ASSERT_TRUE(a->outcome.ok()) << a->outcome.error_text();
  // run_on_main_thread's result becomes the async handler's value: true, as the inner function ran
  // on the UI thread.
  EXPECT_EQ(a->outcome.value(), true);
}

TEST_F(DispatcherTest, RegistrationRefusesHandlersThatDoNotFitTheirRow) {
  // Registration is checked against the table: an unknown name, too few arguments, arguments in
  // the wrong order, or a handler of the wrong kind all throw logic_error.
  EXPECT_THROW(d.sync("no_such", [] {}), std::logic_error);
  EXPECT_THROW(d.sync("answer_pair", [](std::uint64_t) {}), std::logic_error);
  EXPECT_THROW(d.sync("answer_pair", [](bool, std::uint64_t) {}), std::logic_error);
  EXPECT_THROW(d.sync("phone_thumb", [](std::string, std::string, std::uint32_t) {}), std::logic_error);  // async row
  EXPECT_THROW(d.outside("get_state", SERVER, [] {}), std::logic_error);                                  // sync row
  // A Caller ahead of the row's arguments fits; this first handler for the row is kept.
  d.sync("answer_pair", [](const Caller&, std::uint64_t, bool) {});
  // A second handler for a row is refused even though its arguments fit.
  EXPECT_THROW(d.sync("answer_pair", [](std::uint64_t, bool) {}), std::logic_error);  // a second handler
  EXPECT_TRUE(d.has_handler("answer_pair"));
  EXPECT_FALSE(d.has_handler("unpair"));
}
