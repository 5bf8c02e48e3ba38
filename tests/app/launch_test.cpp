// A launch's command line: the one action it asks for, for the program's own
// launch and for forwarded ones, its --send files on the send queue, and the
// later launch on another data folder that is refused.
#include <map>

#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* ONE_PHONE_ONE_PC =
    R"({"device_id":"0123456789abcdef","name":"PC","peers":[)"
    R"({"id":"phone1","name":"Pixel","platform":"android","psk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","alias":"我的手机"},)"
    R"({"id":"pc1","name":"Desk","platform":"windows","psk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},)"
    R"({"id":"qf1","name":"Browser","platform":"android","psk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","app":"quillfen"}]})";

struct Launches : AppFixture {
  explicit Launches(const char* config = nullptr) {
    if (config) {
      fs::create_directories(tmp / "data");
      write_file(tmp / "data" / "config.json", config);
    }
    app->services.setup_adb_thread = [](std::shared_ptr<app::App> a, std::string serial) {
      a->log("setup_adb_thread " + serial);
    };
    auto error = app::setup_app(app, {"zelto", "--hidden"}, "/");
    EXPECT_FALSE(error) << *error;
    fake.ui->drain();
    fake.windows->clear_records();
  }
  // What a forwarded launch leaves: window calls and log lines after it.
  void launch(const std::vector<std::string>& args, const std::string& cwd = "/home/me") {
    app::on_second_instance(app, args, cwd);
  }
  std::vector<json::Value> toasts() {
    std::vector<json::Value> out;
    for (auto& [label, frame] : fake.windows->frames()) {
      json::Value f = json::parse(frame);
      if (f["k"] == "event" && f["event"] == "toast") out.push_back(f["payload"]);
    }
    return out;
  }
};

}  // namespace

TEST(HandleArgs, OneActionPerLaunch) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;  // of the window shell
    const char* logged;              // nullptr: none expected
  };
  const Case cases[] = {
      {{}, {"create main"}, nullptr},
      {{"zelto"}, {"create main"}, nullptr},
      {{"zelto", "--hidden"}, {}, nullptr},
      {{"zelto", "--files", "--hidden"}, {"create files"}, nullptr},
      {{"zelto", "--hidden", "--files"}, {"create files"}, nullptr},
      {{"zelto", "--send"}, {}, nullptr},  // no paths: nothing, not even a window
      {{"zelto", "--setup-adb"}, {"create main"}, nullptr},
      {{"zelto", "--setup-adb", "R58M", "--send", "/a.png"}, {}, "setup_adb_thread R58M"},
      {{"zelto", "--setup-adb", "--hidden"}, {}, "setup_adb_thread --hidden"},
      {{"zelto", "--data", "/tmp/x"}, {"create main"}, nullptr},
      {{"--HIDDEN"}, {"create main"}, nullptr},  // options match exactly
      // After --send every argument is a file, whatever its name.
      {{"zelto", "--send", "--files"}, {}, "[send] Explorer completed: sent=0, queued=1"},
      {{"zelto", "--send", "--setup-adb", "R58M"}, {}, "[send] Explorer completed: sent=0, queued=2"},
      {{"zelto", "--send", "-h", "--data", "x"}, {}, "[send] Explorer completed: sent=0, queued=3"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Launches f(ONE_PHONE_ONE_PC);
    f.launch(c.args);
    if (c.logged) {
      EXPECT_TRUE(f.fake.ui->drain_until([&] { return f.logged(c.logged); }));
    }
    f.fake.ui->drain_until([] { return false; }, 20ms);
    EXPECT_EQ(f.fake.windows->calls(), c.calls);
  }
}

TEST(HandleArgs, PrintsTheArgumentsAndWhetherFirst) {
  Launches f;
  ::testing::internal::CaptureStderr();
  f.launch({"zelto", "--hidden", "é"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[app] args [\"zelto\", \"--hidden\", \"é\"] first=false\n");
}

TEST(HandleArgs, RelativeSendPathsAreTakenAgainstTheLaunchFolder) {
  EXPECT_EQ(app::absolute_against("a.png", "/home/me"), "/home/me/a.png");
  EXPECT_EQ(app::absolute_against("sub/../a.png", "/home/me/"), "/home/me/sub/../a.png");
  EXPECT_EQ(app::absolute_against("/abs/a.png", "/home/me"), "/abs/a.png");
  EXPECT_EQ(app::absolute_against("--hidden", "/w"), "/w/--hidden");
  std::string bytes = "caf\xe9.png";  // not UTF-8: kept as it is
  EXPECT_EQ(app::absolute_against(bytes, "/w"), "/w/" + bytes);
}

TEST(SendFromFileManager, QueuesForThePairedPhonesAndNeverAPcOrABrowser) {
  Launches f(ONE_PHONE_ONE_PC);
  f.launch({"zelto", "--send", "a.png", "--hidden"}, "/home/me");
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return f.logged("[send] Explorer completed: sent=0, queued=2"); }));
  EXPECT_TRUE(f.logged("[send] Explorer -> 1 phone(s), 2 file(s), connected=0"));
  json::Value queue = json::parse(read_file(f.tmp / "data" / "send-queue.json"));
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["path"], "/home/me/a.png");
  EXPECT_EQ(queue[1]["path"], "/home/me/--hidden");
  for (auto& e : queue) {
    EXPECT_EQ(e["peer"], "phone1");
    EXPECT_EQ(e["peer_name"], "我的手机");
  }
  // No window was shown by the launch.
  EXPECT_TRUE(f.fake.windows->calls().empty());

  // The same files again: nothing could be queued.
  app::show_main_window(*f.app);  // a page to receive the toast
  f.launch({"zelto", "--send", "/home/me/a.png"}, "/elsewhere");
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return !f.toasts().empty(); }));
  EXPECT_EQ(f.toasts().at(0), (json::Value{{"kind", "error"}, {"text", "文件没有加入发送队列"}}));
}

TEST(SendFromFileManager, WithoutAPairedPhoneShowsTheWindowAndAnErrorToast) {
  Launches f;
  f.launch({"zelto", "--send", "a.png"}, "/home/me");
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return !f.toasts().empty(); }));
  EXPECT_EQ(f.toasts().at(0), (json::Value{{"kind", "error"}, {"text", "没有已配对的手机"}}));
  EXPECT_TRUE(f.fake.windows->is_visible("main"));
  EXPECT_FALSE(f.logged("[send] Explorer completed: sent=0, queued=1"));
}

TEST(InfoRequest, HelpAndVersionAreOptionsOnlyBeforeSendAndNeverAnOptionsValue) {
  using app::InfoRequest;
  const struct {
    std::vector<std::string> args;
    InfoRequest want;
  } cases[] = {
      {{"zelto", "--help"}, InfoRequest::usage},
      {{"zelto", "-h"}, InfoRequest::usage},
      {{"zelto", "--version"}, InfoRequest::version},
      {{"zelto", "--hidden", "--version", "--help"}, InfoRequest::version},  // the first one counts
      {{"zelto"}, InfoRequest::none},
      {{"zelto", "--hidden"}, InfoRequest::none},
      {{"--help"}, InfoRequest::none},                               // the program path is no option here
      {{"zelto", "--send", "--help"}, InfoRequest::none},            // a file named --help
      {{"zelto", "--send", "a.txt", "--version"}, InfoRequest::none},
      {{"zelto", "--data", "--help"}, InfoRequest::none},            // the data folder's name
      {{"zelto", "--setup-adb", "-h"}, InfoRequest::none},           // the serial
      {{"zelto", "--data", "d", "--help"}, InfoRequest::usage},
      {{"zelto", "--HELP"}, InfoRequest::none},                      // matched exactly
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(app::info_request(c.args), c.want) << shown;
  }
  EXPECT_EQ(app::version_text(), "Zelto 0.6.14\n");
  EXPECT_EQ(app::usage_text().rfind("Usage: zelto ", 0), 0u);
  for (const char* option : {"--hidden", "--files", "--data", "--setup-adb", "--send", "--help", "--version"})
    EXPECT_NE(app::usage_text().find(option), std::string::npos) << option;
}

// A launch with an argument the program does not understand ends before
// anything else with that argument named, in the program's words; one it
// understands (also "--data=X", and anything after --send) has no refusal.
TEST(CommandLineRefusal, NamesTheFirstArgumentNotUnderstood) {
  const std::string help = "（zelto --help 列出可用的参数）";
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {{"zelto"}, std::nullopt},
      {{"zelto", "--data=/d", "--setup-adb=R58M", "--hidden", "--files"}, std::nullopt},
      {{"zelto", "--help"}, std::nullopt},
      {{"zelto", "--send", "--bogus", "-x"}, std::nullopt},
      {{"zelto", "--bogus"}, "[app] 无法识别的参数：--bogus" + help},
      {{"zelto", "--bogus", "--help"}, "[app] 无法识别的参数：--bogus" + help},  // before --help
      {{"zelto", "--version", "--bogus", "--other"}, "[app] 无法识别的参数：--bogus" + help},
      {{"zelto", "--files=yes"}, "[app] 无法识别的参数：--files=yes" + help},
      {{"zelto", "a.png", "--send", "b.png"}, "[app] 无法识别的参数：a.png" + help},
      {{"zelto", "--data"}, "[app] 参数 --data 缺少值" + help},
      // A terminal's control sequence in the argument is shown as text, not obeyed.
      {{"zelto", "--\x1b]0;owned\x07x"}, "[app] 无法识别的参数：--x" + help},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(app::command_line_refusal(c.args), c.want) << shown;
  }
}

// A later launch that names a data folder of its own (--data or ZORVIK_DATA)
// ends instead of handing over when the running instance is on another one.
// The same folder under another spelling or through a link is the same; a
// launch that names none hands over to whichever instance runs.
TEST(OtherDataFolder, OnlyALaunchNamingAnotherFolderIsRefused) {
  TempDir t;
  const fs::path running = t / "running", other = t / "other", missing = t / "missing";
  fs::create_directories(running);
  fs::create_directories(other);
  fs::create_directories(t / "cwd");
  fs::create_directory_symlink(running, t / "link");
  const std::string cwd = (t / "cwd").string();
  auto refusal = [&](const std::string& wanted) {
    return "Zelto 已在运行，使用的数据文件夹是 " + running.string() + "；要使用数据文件夹 " + wanted +
           "，请先退出正在运行的 Zelto";
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<fs::path> running;
    std::optional<std::string> want;
  } cases[] = {
      {"no folder named", {"zelto", "--files"}, {}, running, std::nullopt},
      {"an empty ZORVIK_DATA names none", {"zelto"}, {{"ZORVIK_DATA", ""}}, running, std::nullopt},
      {"the same", {"zelto", "--data", running.string()}, {}, running, std::nullopt},
      {"with a slash", {"zelto", "--data", running.string() + "/"}, {}, running, std::nullopt},
      {"through ..", {"zelto", "--data", (other / ".." / "running").string()}, {}, running, std::nullopt},
      {"relative to the launch", {"zelto", "--data", "../running"}, {}, running, std::nullopt},
      {"through a link", {"zelto", "--data", (t / "link").string()}, {}, running, std::nullopt},
      {"the same by ZORVIK_DATA", {"zelto"}, {{"ZORVIK_DATA", running.string()}}, running, std::nullopt},
      {"another", {"zelto", "--data", other.string()}, {}, running, refusal(other.string())},
      {"another, relative", {"zelto", "--files", "--data", "../other"}, {}, running, refusal("../other")},
      {"not made yet", {"zelto", "--data", missing.string()}, {}, running, refusal(missing.string())},
      {"another by ZORVIK_DATA", {"zelto", "--hidden"}, {{"ZORVIK_DATA", other.string()}}, running,
       refusal(other.string())},
      {"--data before ZORVIK_DATA", {"zelto", "--data", other.string()}, {{"ZORVIK_DATA", running.string()}},
       running, refusal(other.string())},
      {"a blank --data leaves ZORVIK_DATA", {"zelto", "--data", " "}, {{"ZORVIK_DATA", other.string()}}, running,
       refusal(other.string())},
      {"files named like options", {"zelto", "--send", "--data", other.string()}, {}, running, std::nullopt},
      {"the instance's folder not known", {"zelto", "--data", other.string()}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::other_data_folder_refusal(c.args, program::env_table(c.env), cwd, c.running), c.want);
  }
  // A folder the instance published that is gone is no longer the same as any.
  EXPECT_EQ(app::other_data_folder_refusal({"zelto", "--data", (t / "gone").string()}, program::env_table({}), cwd,
                                           t / "gone"),
            "Zelto 已在运行，使用的数据文件夹是 " + (t / "gone").string() + "；要使用数据文件夹 " +
                (t / "gone").string() + "，请先退出正在运行的 Zelto");
  EXPECT_FALSE(fs::exists(missing));  // asking made nothing
}
