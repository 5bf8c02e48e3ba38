// The file manager's commands through the dispatcher, with the real engine,
// the forwarder of its events and phones that serve folders over loopback:
// jobs up and down with their progress in "queue" events and none of their
// transfers among the "engine" events, cancels that reach the job's own phone
// only, the PC and phone commands answering as pages see them, and file
// lists to and from the clipboard and a drag out of a window.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "app/forwarder.hpp"
#include "core/crypto/hash.hpp"
#include "core/files/uri_list.hpp"
#include "platform/fake/desktop_files.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/peer/phone_server.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app::testing {
namespace {

namespace fs = std::filesystem;

struct Phone {
  Phone(std::unique_ptr<test::ScriptedPeer> p, test::PhoneServerOptions o) : peer(std::move(p)), server(*peer, o) {
    thread = std::thread([this] { server.serve(stop); });
  }
  ~Phone() {
    stop = true;
    thread.join();
  }
  bool logged(const std::string& prefix, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& l : server.log()) {
        if (l.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  std::string id() const { return peer->identity().id; }

  std::unique_ptr<test::ScriptedPeer> peer;
  test::PhoneServer server;
  std::atomic<bool> stop{false};
  std::thread thread;
};

class FileManager : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    fs::create_directories(root() / "sdcard" / "Download");
    files::DriveMap drives = files::DriveMap::empty();
    drives.map('D', drive.path().string());
    app->files = make_file_desk(files::Disk(drives), std::make_shared<platform::FakeKnownFolders>(), trash, opener,
                                drive.path() / "cache" / "Kelvornad" / "out");
    register_file_commands(*app);
    app->services.run_file_jobs = [](std::shared_ptr<App> a) { run_file_jobs(std::move(a)); };
  }
  void TearDown() override {
    phones.clear();
    stop_forwarding = true;
    if (forwarder.joinable()) forwarder.join();
    ShellApp::TearDown();
  }

  fs::path root() const { return tmp.path() / "phone"; }
  // The host path of `rel` on the PC side (drive D: is `drive`); "" is the drive's folder.
  std::string at(const std::string& rel) const {
    return rel.empty() ? drive.path().string() : (drive.path() / rel).string();
  }

  Phone& add_phone(const std::string& name, std::optional<std::string> delay = std::nullopt,
                   std::set<std::string> unanswered = {}) {
    test::PhoneServerOptions o;
    o.root = root();
    o.page = 2;
    o.delay_path = std::move(delay);
    o.delay = 60s;
    o.unanswered = std::move(unanswered);
    phones.push_back(std::make_unique<Phone>(connect_peer(test::PeerIdentity::fresh(name)), o));
    return *phones.back();
  }
  // The engine's events go through the program's forwarder from here on.
  void forward_events() {
    forwarder = std::thread([this] {
      while (!stop_forwarding) {
        if (auto e = harness.next_event(50ms)) on_engine_event(app, std::move(*e));
      }
    });
  }

  test::TempDir tmp, drive;
  std::shared_ptr<platform::FakeTrash> trash = std::make_shared<platform::FakeTrash>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  std::vector<std::unique_ptr<Phone>> phones;
  std::thread forwarder;
  std::atomic<bool> stop_forwarding{false};
};

bool finished(const json::Value& item) { return item["state"] != "queued" && item["state"] != "running"; }

TEST_F(FileManager, AFolderGoesUpAndDownWithProgress) {
  Phone& phone = add_phone("Pixel");
  forward_events();
  fs::create_directories(drive.path() / "album" / "sub");
  std::string big(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i);
  put_file(drive.path() / "album" / "big.bin", big);
  put_file(drive.path() / "album" / "sub" / "small.txt", "small");

  expect_ok("queue_add", json::Value{{"job", {{"dir", "up"}, {"peer", phone.id()}, {"paths", {at("album")}},
                                              {"dest", "/sdcard/Download"}, {"mv", false}}}});
  json::Value up = queue_entry(1, finished);
  EXPECT_EQ(up["state"], "done") << up.dump();
  EXPECT_EQ(up["total"], big.size() + 5);
  EXPECT_EQ(up["done"], big.size() + 5);
  EXPECT_EQ(up["files"], 2);
  EXPECT_EQ(up["filesDone"], 2);
  // The phone writes what it received on its own thread, after the job is done here.
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (std::filesystem::file_size(root() / "sdcard" / "Download" / "album" / "big.bin", ec) != big.size() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(test::read_file(root() / "sdcard" / "Download" / "album" / "big.bin"), big);
  // Progress inside the big file reached the page as queue events.
  bool partial = false;
  for (const auto& e : events_named("queue")) {
    for (const auto& item : e.payload) {
      auto done = item["done"].get<std::uint64_t>();
      if (item["state"] == "running" && done > 0 && done < big.size()) partial = true;
    }
  }
  EXPECT_TRUE(partial);

  expect_ok("queue_add", json::Value{{"job", {"down", phone.id(), {"/sdcard/Download/album"}, at(""), false}}});
  json::Value down = queue_entry(2, finished);
  EXPECT_EQ(down["state"], "done") << down.dump();
  EXPECT_EQ(down["dir"], "down");
  EXPECT_EQ(down["dest"], drive.path().string());
  EXPECT_EQ(test::read_file(drive.path() / "album (1)" / "big.bin"), big);
  EXPECT_EQ(test::read_file(drive.path() / "album (1)" / "sub" / "small.txt"), "small");

  // Job transfers never show in the transfer list.
  std::set<std::string> ids = app->job_ctl.with([](std::set<std::string>& s) { return s; });
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& e : events_named("engine")) {
    if (e.payload.contains("id")) {
      EXPECT_FALSE(ids.count(e.payload["id"].get<std::string>())) << e.payload.dump();
    }
  }
  EXPECT_FALSE(app->workers.with([](bool& w) { return w; }));
}

TEST_F(FileManager, CancelReachesOnlyThePhoneOfTheJob) {
  Phone& a = add_phone("Phone A", std::string("/sdcard/Download/held.bin"));
  Phone& b = add_phone("Phone B");
  forward_events();
  put_file(drive.path() / "held.bin", std::string(1000, 'h'));
  expect_ok("queue_add", json::Value{{"job", {"up", a.id(), {at("held.bin")}, "/sdcard/Download", true}}});
  ASSERT_TRUE(a.logged("offer "));
  std::string transfer;
  ASSERT_TRUE(fake.ui->drain_until([&] {
    transfer = app->jobs.with([](std::deque<JobEntry>& j) { return j.front().transfer.value_or(""); });
    return !transfer.empty();
  }, 10s));
  expect_ok("queue_cancel", json::Value{{"qid", 1}});
  EXPECT_TRUE(a.logged("cancel " + transfer));
  json::Value item = queue_entry(1, [](const json::Value& i) { return i["state"] == "cancelled"; });
  EXPECT_EQ(item["error"], nullptr);
  EXPECT_TRUE(fs::exists(drive.path() / "held.bin"));  // a cancelled move keeps its source
  // A request answered by B after the cancel: whatever was sent to B before it has arrived.
  expect_ok("phone_fs", json::Value{{"peer", b.id()}, {"op", "roots"}, {"args", json::Value::object()}});
  for (const auto& line : b.server.log()) EXPECT_FALSE(line.starts_with("cancel")) << line;
}

TEST_F(FileManager, ACancelFreesTheWorkerFromAPhoneThatNeverAnswers) {
  // The move's final deletion is never answered, under its real limit of 30 minutes.
  Phone& phone = add_phone("Pixel", std::nullopt, {"delete"});
  forward_events();
  put_file(root() / "sdcard" / "Download" / "m.txt", "move me");
  put_file(root() / "sdcard" / "Download" / "n.txt", "next");
  expect_ok("queue_add", json::Value{{"job", {"down", phone.id(), {"/sdcard/Download/m.txt"}, at(""), true}}});
  expect_ok("queue_add", json::Value{{"job", {"down", phone.id(), {"/sdcard/Download/n.txt"}, at(""), false}}});
  ASSERT_TRUE(phone.logged("fs delete"));
  EXPECT_EQ(queue_entry(2, [](const json::Value&) { return true; })["state"], "queued");
  expect_ok("queue_cancel", json::Value{{"qid", 1}});
  json::Value next = queue_entry(2, finished);
  EXPECT_EQ(next["state"], "done") << next.dump();
  json::Value first = queue_entry(1, finished);
  EXPECT_EQ(first["state"], "cancelled");
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(test::read_file(drive.path() / "m.txt"), "move me");  // the copy stays
  EXPECT_EQ(test::read_file(drive.path() / "n.txt"), "next");
  EXPECT_TRUE(fs::exists(root() / "sdcard" / "Download" / "m.txt"));
  EXPECT_TRUE(fake.ui->drain_until([&] { return !app->workers.with([](bool& w) { return w; }); }, 10s));
  // The cancelled request waits for nothing any more.
  EXPECT_TRUE(harness.engine->fs_waiters.with([](auto& w) { return w.empty(); }));
}

TEST_F(FileManager, AListingPastItsLimitEndsWithItsText) {
  Phone& phone = add_phone("Pixel");
  app->files->phone_timings.listing.pages = 2;  // pages of two entries
  for (const char* n : {"a", "b", "c", "d", "e"}) put_file(root() / "sdcard" / "many" / n, n);
  EXPECT_EQ(error_of("phone_list", json::Value{{"peer", phone.id()}, {"path", "/sdcard/many"}}),
            "手机返回的列表过长，已停止读取");
  app->files->phone_timings.listing.pages = 3;
  EXPECT_EQ(call("phone_list", json::Value{{"peer", phone.id()}, {"path", "/sdcard/many"}}).value()["entries"].size(),
            5u);
}

TEST_F(FileManager, PcAndPhoneCommandsAsPagesSeeThem) {
  Phone& phone = add_phone("Pixel");
  put_file(drive.path() / "docs" / "a.txt", "a");
  json::Value list = call("local_list", json::Value{{"path", at("docs")}}).value();
  EXPECT_EQ(list["path"], at("docs"));
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["n"], "a.txt");
  EXPECT_EQ(error_of("local_list", json::Value{{"path", "relative"}}), "找不到这个位置");
  expect_ok("local_mkdir", json::Value{{"path", at("docs/new/deep")}});
  EXPECT_TRUE(fs::is_directory(drive.path() / "docs" / "new" / "deep"));
  EXPECT_EQ(error_of("local_rename", json::Value{{"path", at("docs/a.txt")}, {"to", at("docs/new")}}),
            "已存在同名文件或文件夹");
  expect_ok("local_paste", json::Value{{"paths", {at("docs/a.txt")}}, {"dir", at("docs")}, {"mv", false}});
  EXPECT_TRUE(fs::exists(drive.path() / "docs" / "a (1).txt"));
  expect_ok("local_delete", json::Value{{"paths", {at("docs/a (1).txt")}}});
  EXPECT_EQ(trash->calls(), std::vector<std::string>{(drive.path() / "docs" / "a (1).txt").string()});
  expect_ok("local_open", json::Value{{"path", at("docs/a.txt")}});
  EXPECT_EQ(opener->opened(), std::vector<std::string>{(drive.path() / "docs" / "a.txt").string()});
  json::Value places = call("local_places").value();
  EXPECT_EQ(places["drives"], json::Value::array({{{"name", "D:"}, {"path", drive.path().string()}}}));
  EXPECT_EQ(places["home"], drive.path().string());  // HOME lies outside the only drive
  EXPECT_EQ(places["places"], json::Value::array());

  put_file(root() / "sdcard" / "DCIM" / "p.jpg", "jpeg");
  put_file(root() / "sdcard" / "DCIM" / "q.jpg", "jpeg");
  put_file(root() / "sdcard" / "DCIM" / "r.jpg", "jpeg");
  json::Value phone_list = call("phone_list", json::Value{{"peer", phone.id()}, {"path", "/sdcard/DCIM"}}).value();
  EXPECT_EQ(phone_list["entries"].size(), 3u);  // two pages
  json::Value status = call("phone_fs", json::Value{{"peer", phone.id()}, {"op", "roots"}, {"args", json::Value::object()}}).value();
  EXPECT_EQ(status["home"], "/sdcard");
  std::string thumb = call("phone_thumb", json::Value{{"peer", phone.id()}, {"path", "/sdcard/DCIM/p.jpg"}, {"px", 96}})
                          .value()
                          .get<std::string>();
  EXPECT_TRUE(thumb.starts_with("data:image/jpeg;base64,/9j/"));
  expect_ok("phone_open", json::Value{{"peer", phone.id()}, {"path", "/sdcard/DCIM/p.jpg"}});
  ASSERT_EQ(opener->opened().size(), 2u);
  EXPECT_EQ(test::read_file(opener->opened()[1]), "jpeg");
  json::Value staged = call("stage_phone", json::Value{{"peer", phone.id()},
                                                       {"files", {{{"path", "/sdcard/DCIM/q.jpg"}, {"size", 4}, {"mtime", 1}}}}})
                           .value();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].get<std::string>().starts_with(at("cache/Kelvornad/out/"))) << staged.dump();
  EXPECT_TRUE(staged[0].get<std::string>().ends_with("/q.jpg")) << staged.dump();
  EXPECT_EQ(test::read_file(staged[0].get<std::string>()), "jpeg");
  EXPECT_EQ(error_of("phone_list", json::Value{{"peer", "nobody"}, {"path", "/"}}), "手机未连接");
}

// The page names PC files by host paths; the file operations and the job
// list keep the drive form. Every command converts on the way in, refusing a
// path that is relative or outside every drive, and back on the way out.
TEST_F(FileManager, HostPathsAtThePagesBoundary) {
  put_file(drive.path() / "docs" / "a.txt", "a");
  struct Refused {
    const char* command;
    std::function<json::Value(const std::string&)> args;
  };
  const std::vector<Refused> commands = {
      {"local_list", [](const std::string& p) { return json::Value{{"path", p}}; }},
      {"local_mkdir", [](const std::string& p) { return json::Value{{"path", p}}; }},
      {"local_delete", [](const std::string& p) { return json::Value{{"paths", {p}}}; }},
      {"local_rename", [&](const std::string& p) { return json::Value{{"path", at("docs/a.txt")}, {"to", p}}; }},
      {"local_rename", [&](const std::string& p) { return json::Value{{"path", p}, {"to", at("docs/b.txt")}}; }},
      {"local_paste", [&](const std::string& p) { return json::Value{{"paths", {p}}, {"dir", at("docs")}, {"mv", false}}; }},
      {"local_paste", [&](const std::string& p) { return json::Value{{"paths", {at("docs/a.txt")}}, {"dir", p}, {"mv", true}}; }},
      {"queue_add", [&](const std::string& p) { return json::Value{{"job", {"up", "p", {at("docs/a.txt"), p}, "/sdcard", false}}}; }},
      {"queue_add", [](const std::string& p) { return json::Value{{"job", {"down", "p", {"/sdcard/x"}, p, false}}}; }},
  };
  // Relative paths, the drive form itself, and host paths outside the drive.
  const std::string outside = (tmp.path() / "docs").string();
  for (const std::string& bad : {std::string("docs"), std::string("docs/a.txt"), std::string("D:\\docs"),
                                 std::string(""), outside}) {
    for (const auto& c : commands) {
      EXPECT_EQ(error_of(c.command, c.args(bad)), "找不到这个位置") << c.command << " " << c.args(bad).dump();
    }
  }
  // Nothing happened: no folder made, nothing moved or trashed, nothing queued.
  EXPECT_TRUE(fs::exists(drive.path() / "docs" / "a.txt"));
  EXPECT_FALSE(fs::exists(drive.path() / "docs" / "b.txt"));
  EXPECT_FALSE(fs::exists(drive.path() / "D:\\docs"));
  EXPECT_TRUE(trash->calls().empty());
  EXPECT_TRUE(app->jobs.with([](std::deque<JobEntry>& j) { return j.empty(); }));
  // Opening or showing a place that is not one does nothing.
  expect_ok("local_open", json::Value{{"path", "docs/a.txt"}});
  expect_ok("local_open", json::Value{{"path", outside}});
  EXPECT_TRUE(opener->opened().empty());

  // In: "." and ".." are taken lexically, the path the page gave comes back.
  const std::string dotted = at("docs/new/../.") ;
  expect_ok("local_mkdir", json::Value{{"path", at("docs/new/./deep")}});
  EXPECT_TRUE(fs::is_directory(drive.path() / "docs" / "new" / "deep"));
  json::Value list = call("local_list", json::Value{{"path", dotted}}).value();
  EXPECT_EQ(list["path"], dotted);
  EXPECT_EQ(list["entries"].size(), 2u);
  expect_ok("local_rename", json::Value{{"path", at("docs/a.txt")}, {"to", at("docs/new/../b.txt")}});
  EXPECT_EQ(test::read_file(drive.path() / "docs" / "b.txt"), "a");
  expect_ok("local_paste", json::Value{{"paths", {at("docs/b.txt")}}, {"dir", at("docs/new/deep/")}, {"mv", true}});
  EXPECT_EQ(test::read_file(drive.path() / "docs" / "new" / "deep" / "b.txt"), "a");

  // Jobs: the worker gets the drive form, the page the host path back.
  app->services.run_file_jobs = [](std::shared_ptr<App>) {};
  expect_ok("queue_add", json::Value{{"job", {"up", "p", {at("docs/new/deep/b.txt"), at("")}, "/sdcard", false}}});
  expect_ok("queue_add", json::Value{{"job", {"down", "p", {"/sdcard/x.txt"}, at("docs/new/"), false}}});
  auto entries = app->jobs.with([](std::deque<JobEntry>& j) { return std::vector<JobEntry>(j.begin(), j.end()); });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "D:\\docs\\new\\deep\\b.txt");
  EXPECT_EQ(entries[0].name, "b.txt");
  EXPECT_EQ(entries[1].path, "D:\\");
  EXPECT_EQ(entries[1].name, drive.path().filename().string());
  EXPECT_EQ(entries[2].job.dest, "D:\\docs\\new");
  json::Value items = call("queue_state").value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["dest"], "/sdcard");  // a phone folder as it is
  EXPECT_EQ(items[2]["dest"], at("docs/new"));
  EXPECT_EQ(items[2]["name"], "x.txt");
}

// Update commands against the HTTPS stand-in, beside the file commands: an
// install that hangs and checks that hang hold none of the file commands,
// only one install runs, and the quit ends the hung download at once.
TEST_F(FileManager, HungUpdatesHoldNoFileCommandAndEndWithTheQuit) {
  test::HttpsServer server;
  const fs::path temp = tmp.path() / "update-tmp";
  fs::create_directories(temp);
  app->env = program::env_table(
      {{"ZELTO_API_BASE", server.base_url()}, {"CURL_CA_BUNDLE", server.ca_file()}, {"TMPDIR", temp.string()}});
  const std::string manifest = "/v1/update?platform=linux";
  const std::string release = std::string(64, 'r');
  auto routes = [&](json::Value manifest_route) {
    json::Value r = json::Value::object();
    r[manifest] = std::move(manifest_route);
    // Sent at one byte a second, without end: a download that never finishes.
    r["/files/zelto-0.7.0"] = {{"endless", true}, {"length", false}, {"rate", 1}};
    return r;
  };
  json::Value data{{"version", "0.7.0"},
                   {"url", server.base_url() + "/files/zelto-0.7.0"},
                   {"sha256", crypto::sha256_hex(crypto::as_bytes(release))}};
  server.set_routes(routes({{"body", json::Value{{"data", data}}.dump()}}));

  // Answers of commands left running, by call.
  auto answers = std::make_shared<std::map<int, ipc::Outcome>>();
  int next_call = 0;
  auto start = [&](const std::string& command, json::Value args) {
    ipc::Call c;
    c.label = "main";
    c.command = command;
    c.args = std::move(args);
    const int n = next_call++;
    c.reply = [answers, n](ipc::Outcome o) { answers->emplace(n, std::move(o)); };
    app->dispatcher->dispatch_command(std::move(c));
    return n;
  };
  auto answered = [&](int n) {
    fake.ui->drain();
    return answers->count(n) > 0;
  };

  // One install runs; three more asked for meanwhile are refused at once.
  const int install = start("install_update", json::Value{{"version", "0.7.0"}});
  ASSERT_TRUE(fake.ui->drain_until([&] { return server.requests().find("GET /files/zelto-0.7.0") != std::string::npos; }, 30s));
  std::vector<int> more;
  for (int i = 0; i < 3; ++i) more.push_back(start("install_update", json::Value{{"version", "0.7.0"}}));
  ASSERT_TRUE(fake.ui->drain_until([&] { return answered(more[0]) && answered(more[1]) && answered(more[2]); }, 30s));
  for (int n : more) EXPECT_EQ(answers->at(n).error_text(), "正在安装更新，请等待当前安装结束");

  // Checks against a manifest that never ends, more of them than the blocking pool has threads.
  server.set_routes(routes({{"endless", true}, {"length", false}, {"rate", 1}}));
  std::vector<int> checks;
  for (int i = 0; i < 6; ++i) checks.push_back(start("check_update", json::Value::object()));
  ASSERT_TRUE(fake.ui->drain_until([&] { return test::count_lines(server.requests(), "GET " + manifest) >= 2; }, 30s));

  // The file commands answer while all of them hang.
  put_file(drive.path() / "docs" / "a.txt", "a");
  EXPECT_EQ(call("local_list", json::Value{{"path", at("docs")}}).value()["entries"].size(), 1u);
  expect_ok("local_delete", json::Value{{"paths", {at("docs/a.txt")}}});
  EXPECT_FALSE(answered(install));
  for (int n : checks) EXPECT_FALSE(answered(n));

  // The quit: the download is killed and its folder removed, and every
  // command still waiting gets its answer.
  app->updates->stop();
  ASSERT_TRUE(fake.ui->drain_until([&] { return answered(install); }, 10s));
  EXPECT_EQ(answers->at(install).error_text(), "下载失败：已取消");
  EXPECT_TRUE(fs::is_empty(temp));
  ASSERT_TRUE(fake.ui->drain_until([&] {
    for (int n : checks)
      if (!answered(n)) return false;
    return true;
  }, 10s));
  for (int n : checks) EXPECT_EQ(answers->at(n).error_text(), "无法连接更新服务器：已取消");
  EXPECT_EQ(error_of("install_update", json::Value{{"version", "0.7.0"}}), "程序正在退出");
}

// The commands that hand files to other programs, on the in-memory clipboard
// and the fake windows (whose drags find the button up).
class FilesOut : public FileManager {
 protected:
  void SetUp() override {
    FileManager::SetUp();
    app->clip = std::make_shared<clip::ClipSync>(harness.engine, tmp.path() / "history", nullptr);
    app->clip->clipboard.with([&](std::optional<ports::ClipboardHandle>& h) { h = clipboard->handle(); });
  }
  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::shared_ptr<platform::FakeClipboard> clipboard = platform::FakeClipboard::create();
};

TEST_F(FilesOut, CopyAndPasteFileListsThroughTheDispatcher) {
  const std::string a_uri = "file://" + drive.path().string() + "/my%20docs/a.txt";
  json::Value seq = call("os_copy", json::Value{{"paths", {at("my docs/./x/../a.txt")}}}).value();
  ASSERT_TRUE(seq.is_number());
  const auto since = seq.get<std::uint64_t>();
  EXPECT_GT(since, 0u);
  ASSERT_EQ(clipboard->writes().size(), 1u);
  EXPECT_EQ(clipboard->writes()[0].targets,
            (std::vector<ports::ClipTarget>{{files::TARGET_URI_LIST, bytes(a_uri + "\r\n")},
                                            {files::TARGET_GNOME_COPIED_FILES, bytes("copy\n" + a_uri)}}));
  // The own copy is no paste; a path that names no place writes nothing.
  EXPECT_EQ(call("os_clip_files", json::Value{{"since", since}}).value(), nullptr);
  EXPECT_EQ(error_of("os_copy", json::Value{{"paths", {at("x"), "relative"}}}), "找不到这个位置");
  EXPECT_EQ(error_of("os_copy", json::Value{{"paths", {"/outside/x"}}}), "找不到这个位置");
  EXPECT_EQ(clipboard->requests().size(), 1u);

  // Another program's file list, with a file outside every drive left out.
  clipboard->offer({{files::TARGET_URI_LIST,
                     bytes("file://" + drive.path().string() + "/b%20c.txt\r\nfile:///outside/x\r\n")}});
  EXPECT_EQ(call("os_clip_files", json::Value{{"since", since}}).value(), json::Value::array({at("b c.txt")}));
  clipboard->offer({{ports::TARGET_UTF8, bytes("words")}});
  EXPECT_EQ(call("os_clip_files", json::Value{{"since", 0}}).value(), nullptr);
}

TEST_F(FilesOut, DragsComeFromWindowsOnly) {
  ipc::Outcome up = call_as("files", true, "os_drag", json::Value{{"paths", {at("a.txt")}}});
  ASSERT_TRUE(up.ok()) << up.error_text();
  EXPECT_EQ(up.value(), false);  // the button is up
  ipc::Outcome page = call_as("files", false, "os_drag", json::Value{{"paths", {at("a.txt")}}});
  EXPECT_FALSE(page.ok());
  EXPECT_EQ(page.error_text(), "只能从窗口中调用");
  ipc::Outcome nowhere = call_as("files", true, "os_drag", json::Value{{"paths", {"relative"}}});
  EXPECT_EQ(nowhere.error_text(), "找不到这个位置");
}

TEST_F(FileManager, FileListsNeedAClipboard) {
  EXPECT_EQ(error_of("os_copy", json::Value{{"paths", {at("a.txt")}}}), "剪贴板不可用");
  EXPECT_EQ(call("os_clip_files", json::Value{{"since", 0}}).value(), nullptr);
}

}  // namespace
}  // namespace zelto::app::testing
