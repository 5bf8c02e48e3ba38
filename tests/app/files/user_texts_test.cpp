// What the user at this PC is told when the file manager meets a mount that
// went away, a desktop service that does not answer or a folder that stays
// silent: the program's words for the cause, the system's own text only as
// detail; a refused "show in the file manager"; a job that says which place
// it waits for; a received file's failure with its cause and direction.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "app/files/jobs.hpp"
#include "app/forwarder.hpp"
#include "core/files/page_path.hpp"
#include "core/rt/outside_places.hpp"
#include "platform/fake/desktop_files.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app::testing {
namespace {

namespace fs = std::filesystem;

// The disk's answers: an error for one call on a path, or a wait there.
class DiskFaults {
 public:
  void fail(files::FsCall call, const std::string& path, int err) {
    std::lock_guard lock(m_);
    rules_.push_back({call, path, err, nullptr});
  }
  void hold(files::FsCall call, const std::string& path, std::shared_ptr<test::Gate> gate) {
    std::lock_guard lock(m_);
    rules_.push_back({call, path, 0, std::move(gate)});
  }
  int at(files::FsCall call, const std::string& native) {
    std::shared_ptr<test::Gate> gate;
    int err = 0;
    {
      std::lock_guard lock(m_);
      for (const Rule& r : rules_) {
        if (r.call != call || r.path != native) continue;
        gate = r.gate;
        err = r.err;
        break;
      }
    }
    if (gate) gate->wait();
    return err;
  }

 private:
  struct Rule {
    files::FsCall call;
    std::string path;
    int err;
    std::shared_ptr<test::Gate> gate;
  };
  std::mutex m_;
  std::vector<Rule> rules_;
};

// A file manager that takes the item and answers only once let go.
class HeldOpener final : public platform::Opener {
 public:
  explicit HeldOpener(std::shared_ptr<test::Gate> gate) : gate_(std::move(gate)) {}
  void open_with_shell(const std::string&) override {}
  void reveal(const std::string&) override { gate_->wait(); }
  bool open_in_file_manager(const std::string&) override { return true; }
  bool open_url(const std::string&, std::function<void()>) override { return false; }

 private:
  std::shared_ptr<test::Gate> gate_;
};

class UserTexts : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    files::DriveMap drives = files::DriveMap::empty();
    drives.map('D', drive.path().string());
    auto table = faults;
    files::Disk disk(drives, [table](files::FsCall call, const std::string& native) { return table->at(call, native); });
    app->files = make_file_desk(disk, std::make_shared<platform::FakeKnownFolders>(), trash,
                                std::make_shared<HeldOpener>(reveals), drive.path() / "cache" / "out");
    app->files->reveal_answer = 300ms;
    app->files->phone_timings.place_note = 50ms;
    register_file_commands(*app);
    app->services.run_file_jobs = [](std::shared_ptr<App> a) { run_file_jobs(std::move(a)); };
  }
  void TearDown() override {
    reveals->open();
    for (auto& g : holds) g->open();
    ShellApp::TearDown();
  }

  std::string at(const std::string& rel) const { return (drive.path() / rel).string(); }

  test::TempDir drive;
  std::shared_ptr<DiskFaults> faults = std::make_shared<DiskFaults>();
  std::shared_ptr<platform::FakeTrash> trash = std::make_shared<platform::FakeTrash>();
  std::shared_ptr<test::Gate> reveals = std::make_shared<test::Gate>();
  std::vector<std::shared_ptr<test::Gate>> holds;
};

// The raw causes a user met after a mount failed, and their kin, each as
// the page is answered: the program's words, the system's text on the line
// after them.
TEST_F(UserTexts, TheFileManagersCausesAreTheProgramsWordsWithTheSystemsTextAsDetail) {
  for (const char* f : {"mount/a.txt", "fuse/a.txt", "docs/a.txt", "full/.keep", "moved/a.txt", "into/.keep", "odd/.keep"})
    put_file(drive.path() / f, "a");
  struct Fault {
    files::FsCall call;
    std::string path;
    int err;
  };
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    const char* command;
    json::Value args;
    std::string shown;
  };
  using C = files::FsCall;
  const std::vector<Case> cases = {
      {"a listing of a mount that went away", {{C::open_dir, at("mount"), ENOTCONN}}, "local_list",
       {{"path", at("mount")}}, "连接已断开\nTransport endpoint is not connected (os error 107)"},
      {"a new folder where the file system lacks the call", {{C::mkdir, at("fuse/new"), ENOSYS}}, "local_mkdir",
       {{"path", at("fuse/new")}}, "不支持此操作\nFunction not implemented (os error 38)"},
      {"a rename there", {{C::rename, at("fuse/a.txt"), ENOSYS}}, "local_rename",
       {{"path", at("fuse/a.txt")}, {"to", at("fuse/b.txt")}}, "不支持此操作\nFunction not implemented (os error 38)"},
      {"a paste onto a full disk, named", {{C::create, at("full/a.txt"), ENOSPC}}, "local_paste",
       {{"paths", {at("docs/a.txt")}}, {"dir", at("full")}, {"mv", false}},
       "a.txt：磁盘已满\nNo space left on device (os error 28)"},
      {"a new folder on a read-only mount", {{C::mkdir, at("docs/ro"), EROFS}}, "local_mkdir", {{"path", at("docs/ro")}},
       "这个位置是只读的\nRead-only file system (os error 30)"},
      {"a moved source that cannot be removed",
       {{C::rename, at("moved/a.txt"), EXDEV}, {C::unlink, at("moved/a.txt"), EIO}}, "local_paste",
       {{"paths", {at("moved/a.txt")}}, {"dir", at("into")}, {"mv", true}}, "读写磁盘时出错\nInput/output error (os error 5)"},
      {"a cause without words of its own", {{C::open_dir, at("odd"), EDOM}}, "local_list", {{"path", at("odd")}},
       "操作失败\nNumerical argument out of domain (os error 33)"},
      // The program's own words stay as they were, without detail.
      {"a folder that is not there", {}, "local_list", {{"path", at("none")}}, "找不到这个位置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Fault& f : c.faults) faults->fail(f.call, f.path, f.err);
    EXPECT_EQ(error_of(c.command, c.args), c.shown);
  }

  // The Trash: GIO's codes ("删除失败（0x2d）" for a mount that went away,
  // 0xe for a refusal) in the user's words; a device asking the same is
  // still given the code.
  struct TrashCase {
    platform::TrashFailure failure;
    std::string shown;
  } trash_cases[] = {
      {{0x2d, ENOTCONN, "Unable to trash file: Transport endpoint is not connected"},
       "删除失败：连接已断开\nUnable to trash file: Transport endpoint is not connected（0x2d）"},
      {{0xe, EACCES, "Unable to find or create trash directory"},
       "删除失败：没有权限\nUnable to find or create trash directory（0xe）"},
      {{0xf, ENOTSUP, "Trashing on system internal mounts is not supported"},
       "删除失败：不支持此操作\nTrashing on system internal mounts is not supported（0xf）"},
      {{0, 0, ""}, "删除失败：操作失败\n0x0"},
  };
  for (const TrashCase& c : trash_cases) {
    trash->failures[at("docs/a.txt")] = c.failure;
    EXPECT_EQ(error_of("local_delete", json::Value{{"paths", {at("docs/a.txt")}}}), c.shown);
    try {
      app->files->host->delete_paths({*files::parse_page_path("D:\\docs\\a.txt")});
      ADD_FAILURE() << "the device's delete went through";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), recycle_failure_text(c.failure));
    }
  }
  EXPECT_EQ(recycle_failure_text(trash_cases[0].failure), "删除失败（0x2d）");
}

// "Show in the file manager" waits on the file manager's place: a file
// manager that does not answer, and then a place full of such waits, are
// told in the program's words like any other operation's causes.
TEST_F(UserTexts, AShowingInTheFileManagerThatIsRefusedSaysWhy) {
  put_file(drive.path() / "docs" / "a.txt", "a");
  EXPECT_EQ(error_of("local_reveal", json::Value{{"path", at("docs/a.txt")}}), "无法访问「文件管理器」：1 秒内没有响应");
  ASSERT_TRUE(reveals->reached(1));
  // The waits still count against the place until the file manager answers:
  // past its share, the next one is refused at once.
  const rt::OutsideWork::Options& o = harness.runtime.outside().options();
  const std::size_t share = o.per_place + o.waiting_per_place;
  std::vector<Answer> waiting;
  for (std::size_t i = 1; i < share; ++i) waiting.push_back(start_call("local_reveal", json::Value{{"path", at("docs/a.txt")}}));
  ASSERT_TRUE(fake.ui->drain_until([&] {
    for (auto& a : waiting)
      if (!a->has_value()) return false;
    return true;
  }, 30s));
  EXPECT_EQ(error_of("local_reveal", json::Value{{"path", at("docs/a.txt")}}),
            "「文件管理器」没有响应，已有 " + std::to_string(share) + " 项操作在等待它，请稍后再试");
  // Let go, it answers again.
  reveals->open();
  ASSERT_TRUE(test::wait_until([&] { return harness.runtime.outside().load(rt::places::file_manager().key) == 0; }, 10s));
  expect_ok("local_reveal", json::Value{{"path", at("docs/a.txt")}});
}

// A job whose step waits on a PC folder says which place it waits for, while
// it waits; a job's failure reads as the program's words with the detail.
TEST_F(UserTexts, AJobWaitingOnAFolderSaysSoAndItsFailureReadsAsTheProgramsWords) {
  put_file(drive.path() / "docs" / "slow.txt", "s");
  auto gate = std::make_shared<test::Gate>();
  holds.push_back(gate);
  faults->hold(files::FsCall::lstat, at("docs/slow.txt"), gate);
  faults->fail(files::FsCall::lstat, at("docs/gone.txt"), ENOTCONN);
  const std::string place = app->files->disk.place_of(at("docs/slow.txt")).name;

  expect_ok("queue_add", json::Value{{"job", {"up", "nobody", {at("docs/slow.txt")}, "/sdcard", false}}});
  const std::uint64_t slow = app->jobs.with([](std::deque<JobEntry>& j) { return j.back().qid; });
  json::Value held = queue_entry(slow, [&](const json::Value& e) { return e["waiting"] == place; });
  EXPECT_EQ(held["state"], "running") << held.dump();
  EXPECT_EQ(held["waiting"], place) << held.dump();

  gate->open();
  json::Value ended = queue_entry(slow, [](const json::Value& e) { return e["state"] == "failed"; });
  EXPECT_EQ(ended["waiting"], nullptr) << ended.dump();

  expect_ok("queue_add", json::Value{{"job", {"up", "nobody", {at("docs/gone.txt")}, "/sdcard", false}}});
  const std::uint64_t gone = app->jobs.with([](std::deque<JobEntry>& j) { return j.back().qid; });
  json::Value failed = queue_entry(gone, [](const json::Value& e) { return e["state"] == "failed"; });
  EXPECT_EQ(failed["error"], "连接已断开") << failed.dump();
  EXPECT_EQ(failed["detail"], "Transport endpoint is not connected (os error 107)") << failed.dump();
  EXPECT_EQ(failed["waiting"], nullptr);
}

// A transfer's failure reaches the pages in the user's reading, received
// files marked as such, in the event and in the transfer list.
TEST_F(UserTexts, AFailedTransferReachesThePagesInTheUsersReading) {
  struct Case {
    ev::FileFailed failed;
    json::Value shown;
  } cases[] = {
      {{"r1", "a.txt", "无法写入：Transport endpoint is not connected (os error 107)", true},
       {{"id", "r1"}, {"name", "a.txt"}, {"reason", "无法写入：连接已断开"}, {"incoming", true}, {"type", "fileFailed"},
        {"detail", "Transport endpoint is not connected (os error 107)"}}},
      {{"r2", "b.txt", "无法写入：「文档」没有响应", true},
       {{"id", "r2"}, {"name", "b.txt"}, {"reason", "无法写入：「文档」没有响应"}, {"incoming", true}, {"type", "fileFailed"}}},
      {{"s1", "c.txt", "No such file or directory (os error 2)", false},
       {{"id", "s1"}, {"name", "c.txt"}, {"reason", "找不到这个位置"}, {"incoming", false}, {"type", "fileFailed"},
        {"detail", "No such file or directory (os error 2)"}}},
  };
  for (const Case& c : cases) {
    clear_events();
    on_engine_event(app, c.failed);
    auto engine = events_named("engine");
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].payload, c.shown);
    json::Value listed = app->transfers.with([](std::vector<json::Value>& t) { return t.front(); });
    EXPECT_EQ(listed, c.shown);
  }
}

TEST(FsFaultsSeam, PathsAndTheirErrors) {
  FsFaults f = fs_faults_from_json(R"({"/m": 107, "/t/a.txt": {"trash": 13}, "/bad": 0, "/big": 5000, "/s": "x",
                                       "/o": {"trash": 13, "more": 1}})");
  EXPECT_EQ(f.disk, (std::map<std::string, int>{{"/m", 107}}));
  EXPECT_EQ(f.trash, (std::map<std::string, int>{{"/m", 107}, {"/t/a.txt", 13}}));
  EXPECT_EQ(fs_fault_at(f.disk, "/m"), 107);
  EXPECT_EQ(fs_fault_at(f.disk, "/m/x/y"), 107);
  EXPECT_EQ(fs_fault_at(f.disk, "/mx"), 0);
  EXPECT_EQ(fs_fault_at(f.disk, "/"), 0);
  EXPECT_EQ(fs_fault_at(f.trash, "/t/a.txt"), 13);
  EXPECT_TRUE(fs_faults_from_json("[1]").disk.empty());
  EXPECT_TRUE(fs_faults_from_json("not json").trash.empty());
}

}  // namespace
}  // namespace zelto::app::testing
