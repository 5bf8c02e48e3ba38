// Commands whose work may wait on something outside the program answer off the
// UI thread: a folder on a mount that hangs, a clipboard owner that does not
// answer, a keyring that takes its time, a file manager that is slow to come.
// While each one waits, the UI thread answers another command; once the wait
// ends, the command is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/commands/snippet_ai_commands.hpp"
#include "app/desktop/tray.hpp"
#include "core/engine/receive.hpp"
#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "core/ai/store.hpp"
#include "core/clip/clip_sync.hpp"
#include "platform/fake/desktop_files.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app::testing {
namespace {

namespace fs = std::filesystem;

// Where the slow part of a command waits until the test lets it go on; it
// gives up by itself after a while, so that a command wrongly run on the UI
// thread (the test's own) ends the test with a failure instead of a hang.
class Gate {
 public:
  void wait() {
    ++reached_;
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 15s, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(m_);
    open_ = false;
    reached_ = 0;
  }
  int reached() const { return reached_.load(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> reached_{0};
};

// A clipboard whose owner takes its time to hand over its data.
class SlowClipboard final : public ports::ClipboardSink {
 public:
  explicit SlowClipboard(Gate& gate) : gate_(gate) {}
  std::uint64_t post(ports::ClipWrite) override { return ++seq_; }
  std::uint64_t window() const override { return 0; }
  std::uint64_t owned_write() const override { return 0; }
  std::optional<ports::ClipTarget> fetch(std::vector<std::string>, std::size_t) override {
    gate_.wait();
    return std::nullopt;
  }

 private:
  Gate& gate_;
  std::atomic<std::uint64_t> seq_{0};
};

// A keyring that takes its time to seal a key.
class SlowKeyring final : public ports::DataProtection {
 public:
  explicit SlowKeyring(Gate& gate) : gate_(gate) {}
  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) override {
    gate_.wait();
    sealed = true;
    return {plain.begin(), plain.end()};
  }
  std::atomic<bool> sealed{false};
  std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) override { return {blob.begin(), blob.end()}; }

 private:
  Gate& gate_;
};

class SlowCommands : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    fs::create_directories(hung / "docs");
    put_file(hung / "a.txt", "a");
    // Drive E: and the documents folder lie on a mount that hangs.
    files::DriveMap drives = files::DriveMap::empty();
    drives.map('D', drive.path().string());
    drives.map('E', hung.string());
    files::FaultHook hang = [this](files::FsCall, const std::string& native) {
      if (native.starts_with(hung.string())) gate.wait();
      return 0;
    };
    auto folders = std::make_shared<platform::FakeKnownFolders>();
    folders->folders[platform::KnownFolder::documents] = (hung / "docs").string();
    app->files = make_file_desk(files::Disk(drives, hang), folders, std::make_shared<platform::FakeTrash>(),
                                std::make_shared<platform::FakeOpener>(), drive.path() / "cache" / "out");
    register_file_commands(*app);

    app->clip = std::make_shared<clip::ClipSync>(harness.engine, drive.path() / "history", nullptr);
    app->clip->clipboard.with([&](std::optional<ports::ClipboardHandle>& h) {
      h = ports::ClipboardHandle(std::make_shared<SlowClipboard>(gate));
    });

    keyring = std::make_shared<SlowKeyring>(gate);
    app->ai = ai::open_ai_store(drive.path() / "data", keyring);
    register_snippet_ai_commands(*app, ai::ExchangeOptions{});

    // The file manager that shows the download folder is slow to answer.
    app->services.reveal_in_file_manager = [this](std::string) { gate.wait(); };
  }
  void TearDown() override {
    gate.open();
    ShellApp::TearDown();
  }

  test::TempDir drive;
  fs::path hung = drive.path() / "mnt";
  Gate gate;
  std::shared_ptr<SlowKeyring> keyring;
};

TEST_F(SlowCommands, EachAnswersOffTheUiThreadWhileItWaits) {
  struct Case {
    const char* command;
    json::Value args;
  } cases[] = {
      {"local_list", {{"path", (hung / "docs").string()}}},
      {"local_rename", {{"path", (hung / "a.txt").string()}, {"to", (hung / "b.txt").string()}}},
      {"local_mkdir", {{"path", (hung / "new").string()}}},
      {"local_places", json::Value::object()},
      {"os_clip_files", {{"since", 0}}},
      {"ai_save", {{"provider", "openai"}, {"baseUrl", ""}, {"model", ""}, {"apiKey", "sk-test"}}},
      {"open_downloads", json::Value::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    gate.close();
    Answer answer = start_call(c.command, c.args);
    ASSERT_TRUE(fake.ui->drain_until([&] { return gate.reached() > 0; }, 30s)) << "never reached its wait";
    // The UI thread answers meanwhile.
    ipc::Outcome state = call("get_state");
    EXPECT_TRUE(state.ok()) << state.error_text();
    fake.ui->drain();
    EXPECT_FALSE(answer->has_value()) << "answered before its wait ended";
    gate.open();
    ASSERT_TRUE(fake.ui->drain_until([&] { return answer->has_value(); }, 30s));
    EXPECT_TRUE((*answer)->ok()) << (*answer)->error_text();
  }
}

// The AI status is read on the UI thread while a save waits for the keyring:
// it answers from the values at once, never behind the keyring.
TEST_F(SlowCommands, TheAiStatusAnswersWhileASaveWaitsForTheKeyring) {
  gate.close();
  Answer saving = start_call("ai_save", {{"provider", "openai"}, {"baseUrl", " https://ai.example "}, {"model", "m"},
                                         {"apiKey", "sk-new"}});
  ASSERT_TRUE(fake.ui->drain_until([&] { return gate.reached() > 0; }, 30s)) << "never reached the keyring";
  ipc::Outcome status = call("ai_status");
  ASSERT_TRUE(status.ok()) << status.error_text();
  EXPECT_FALSE(keyring->sealed) << "the status waited for the keyring";
  // The settings before the save show until the key is sealed; then the new
  // ones, all together.
  EXPECT_EQ(status.value()["provider"], "deepseek");
  EXPECT_EQ(status.value()["baseUrl"], "");
  EXPECT_EQ(status.value()["keySet"], false);
  gate.open();
  ASSERT_TRUE(fake.ui->drain_until([&] { return saving->has_value(); }, 30s));
  ASSERT_TRUE((*saving)->ok()) << (*saving)->error_text();
  status = call("ai_status");
  EXPECT_EQ(status.value()["provider"], "openai");
  EXPECT_EQ(status.value()["baseUrl"], "https://ai.example");
  EXPECT_EQ(status.value()["keySet"], true);
}

// The tray's receive-folder entry makes the folder and asks the file manager,
// either of which may wait (a network mount): the tray's click returns at once.
TEST_F(SlowCommands, TheTraysFolderEntryNeverWaitsOnTheUiThread) {
  gate.close();
  std::atomic<bool> revealed{false};
  std::string asked;
  app->services.reveal_in_file_manager = [&](std::string folder) {
    asked = folder;
    gate.wait();
    revealed = true;
  };
  on_tray_menu(app, "folder");
  EXPECT_FALSE(revealed) << "the tray's click waited for the file manager";
  ASSERT_TRUE(fake.ui->drain_until([&] { return gate.reached() > 0; }, 30s));
  gate.open();
  ASSERT_TRUE(fake.ui->drain_until([&] { return revealed.load(); }, 30s));
  EXPECT_EQ(asked, receive_dir(get_settings(*app->engine)).string());
}

}  // namespace
}  // namespace zelto::app::testing
