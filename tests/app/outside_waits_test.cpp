// Nothing the outside world does stops the phone link. Every page command
// that waits on a folder, a server, the keyring, the sound server, a desktop
// service or a child program is held at a gate that does not answer, more of
// each at once than any pool has threads; meanwhile a paired phone sends a
// text, an image clip and a file, the PC sends a clip, pings are answered,
// and a second phone connects: all of it arrives, nothing is lost. Once the
// gates open, every held command is answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "app/commands/audio_commands.hpp"
#include "app/commands/phone_setup_commands.hpp"
#include "app/files/file_desk.hpp"
#include "app/setup.hpp"
#include "app/wiring.hpp"
#include "core/ai/store.hpp"
#include "core/crypto/hash.hpp"
#include "core/files/disk.hpp"
#include "platform/fake/audio.hpp"
#include "platform/fake/desktop_files.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_hotspot.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/peer/peer_files.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/png_builder.hpp"

namespace zelto::outside_waits_test {
namespace {

using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Commands of each kind held at once: more than the sessions' blocking pool
// has threads (4) and more than one place of the outside pool runs (8).
constexpr int HELD_OF_EACH = 10;

// Where everything outside waits until the test opens it; it gives up by
// itself after a while so that a failing test ends instead of hanging.
class OutsideGate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 120s, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A server that takes connections (the system's backlog does) and never
// answers; closed, its connections are reset.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The clipboard of the program, whose other owner takes its time to hand over
// its data; what the program writes goes to the fake as usual.
class HungOwnerClipboard final : public ports::ClipboardSink {
 public:
  HungOwnerClipboard(std::shared_ptr<platform::FakeClipboard> inner, OutsideGate& gate) : inner_(std::move(inner)), gate_(gate) {}
  std::uint64_t post(ports::ClipWrite w) override { return inner_->post(std::move(w)); }
  std::uint64_t window() const override { return inner_->window(); }
  std::uint64_t owned_write() const override { return inner_->owned_write(); }
  std::optional<ports::ClipTarget> fetch(std::vector<std::string> targets, std::size_t max_bytes) override {
    gate_.wait();
    return inner_->fetch(std::move(targets), max_bytes);
  }

 private:
  std::shared_ptr<platform::FakeClipboard> inner_;
  OutsideGate& gate_;
};

class HungKeyring final : public ports::DataProtection {
 public:
  explicit HungKeyring(OutsideGate& gate) : gate_(gate) {}
  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) override {
    gate_.wait();
    return {plain.begin(), plain.end()};
  }
  std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) override { return {blob.begin(), blob.end()}; }

 private:
  OutsideGate& gate_;
};

class HungTrash final : public platform::Trash {
 public:
  explicit HungTrash(OutsideGate& gate) : gate_(gate) {}
  std::optional<platform::TrashFailure> trash(const std::string&) override {
    gate_.wait();
    return std::nullopt;
  }

 private:
  OutsideGate& gate_;
};

// A sound server that takes its time to accept a connection.
class HungSound final : public ports::AudioSystem {
 public:
  explicit HungSound(OutsideGate& gate) : gate_(gate) {}
  std::string platform_name() const override { return inner_->platform_name(); }
  std::string backend_name() const override { return inner_->backend_name(); }
  std::unique_ptr<ports::AudioConnection> connect() override {
    gate_.wait();
    return inner_->connect();
  }
  std::optional<std::string> watch(const std::function<void()>& on_change, const std::function<void()>& on_ready,
                                   ports::WatchStop& stop) override {
    return inner_->watch(on_change, on_ready, stop);
  }

 private:
  OutsideGate& gate_;
  std::shared_ptr<platform::fake::FakeAudioSystem> inner_ = std::make_shared<platform::fake::FakeAudioSystem>();
};

class HungHotspot final : public platform::fake::FakeHotspot {
 public:
  explicit HungHotspot(OutsideGate& gate) : gate_(gate) {}
  platform::HotspotResult read_hotspot() override {
    gate_.wait();
    return FakeHotspot::read_hotspot();
  }

 private:
  OutsideGate& gate_;
};

bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class OutsideWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(hung / "docs");
    fs::create_directories(hung / "sub");
    fs::create_directories(received);
    test::write_file(hung / "a.txt", "a");
    test::write_file(f.tmp / "adb", "#!/bin/sh\n");
    app::App& a = *f.app;
    a.env = program::env_table({{"XDG_CACHE_HOME", (f.tmp / "cache").string()},
                                {"HOME", (f.tmp / "home").string()},
                                {"ZELTO_API_BASE", "https://127.0.0.1:" + std::to_string(server.port())}});

    // The documents folder and everything below `hung` lie on a mount that
    // stopped answering: each file-system call there waits at the gate.
    files::FaultHook hang = [this](files::FsCall, const std::string& native) {
      if (native.starts_with(hung.string())) gate.wait();
      return 0;
    };
    files::Disk disk(files::DriveMap(), hang);
    disk.set_places(files::FolderPlaces({{hung.string(), "网络磁盘"}}, [] { return std::vector<std::string>{"/"}; }));
    auto folders = std::make_shared<platform::FakeKnownFolders>();
    folders->folders[platform::KnownFolder::documents] = (hung / "docs").string();
    folders->folders[platform::KnownFolder::downloads] = received.string();
    a.files = app::make_file_desk(disk, folders, std::make_shared<HungTrash>(gate),
                                  std::make_shared<platform::FakeOpener>(), f.tmp / "cache" / "out", &f.runtime.outside());
    a.hotspot = std::make_shared<HungHotspot>(gate);
    a.audio = std::make_shared<app::AudioHost>(std::make_shared<HungSound>(gate), [](const json::Value&) {});
    a.services.open_ai_store = [this](app::App& app, const fs::path& data) -> std::optional<std::string> {
      app.ai = ai::open_ai_store(data, std::make_shared<HungKeyring>(gate));
      return std::nullopt;
    };
    a.services.reveal_in_file_manager = [this](std::string) { gate.wait(); };
    a.services.show_toast = [this](std::string, std::vector<std::string>) -> std::optional<std::string> {
      gate.wait();
      return std::nullopt;
    };
    a.services.start_phone_service_adb = [this](fs::path) {
      gate.wait();
      return app::ServiceStart{true, "已启动"};
    };
    a.engine_start.clipboard = clipboard->starter();
    app::register_commands(a);
    auto error = app::setup_app(f.app, {"zelto", "--hidden"}, "/");
    ASSERT_FALSE(error) << *error;

    // Received files land in their own folder, the adb set-up finds its tool,
    // and the AI actions go to a server that never answers.
    a.engine->config.with([&](Config& c) {
      c.settings.download_dir = received.string();
      c.settings.adb_path = (f.tmp / "adb").string();
      save_config(c);
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    ASSERT_TRUE(f.call_command("ai_save", R"({"provider":"ollama","baseUrl":")" + base + R"(","model":""})").ok());
    a.clip->clipboard.with([&](std::optional<ports::ClipboardHandle>& h) {
      h = ports::ClipboardHandle(std::make_shared<HungOwnerClipboard>(clipboard, gate));
    });
  }

  void TearDown() override {
    gate.open();
    server.close();
    if (!owner) return;  // the test quit itself
    // Every command that was taken is answered, and every job that a time
    // limit left behind has ended, before what they use goes.
    f.fake.ui->drain_until([&] { return unanswered() == 0; }, 120s);
    holds_within([&] { return f.runtime.outside().counts().running == 0; }, 60s);
  }

  // Calls a command as a page does, without waiting for it.
  void start_call(const std::string& command, json::Value args) {
    auto slot = std::make_shared<std::optional<app::ipc::Outcome>>();
    {
      std::lock_guard lock(m);
      calls.emplace_back(command, slot);
    }
    app::ipc::Call call;
    call.label = "main";
    call.command = command;
    call.args = std::move(args);
    call.reply = [slot](app::ipc::Outcome o) { *slot = std::move(o); };
    f.app->post_ui([d = f.app->dispatcher, call = std::move(call)]() mutable { d->dispatch_command(std::move(call)); });
  }
  std::size_t unanswered() {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (auto& [name, slot] : calls) n += !slot->has_value();
    return n;
  }
  // Per command: answered so far, and their texts.
  std::map<std::string, std::vector<std::string>> answers() {
    std::lock_guard lock(m);
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [name, slot] : calls) {
      if (!slot->has_value()) continue;
      out[name].push_back((*slot)->ok() ? std::string("ok") : (*slot)->error_text());
    }
    return out;
  }

  std::optional<AppFixture> owner{std::in_place};
  AppFixture& f = *owner;
  fs::path hung = f.tmp / "mnt";
  fs::path received = f.tmp / "received";
  OutsideGate gate;
  SilentServer server;
  std::shared_ptr<platform::FakeClipboard> clipboard = platform::FakeClipboard::create();
  std::mutex m;
  std::vector<std::pair<std::string, std::shared_ptr<std::optional<app::ipc::Outcome>>>> calls;
};

// The commands, each with the arguments of its i-th call. A request to a
// server may also end by the client's own time limit while held.
struct Held {
  const char* command;
  std::function<json::Value(int i, const fs::path& hung)> args;
  bool own_time_limit = false;
};

const Held HELD[] = {
    {"local_mkdir", [](int i, const fs::path& h) { return json::Value{{"path", (h / ("new" + std::to_string(i))).string()}}; }},
    {"local_rename",
     [](int i, const fs::path& h) {
       return json::Value{{"path", (h / "a.txt").string()}, {"to", (h / ("b" + std::to_string(i) + ".txt")).string()}};
     }},
    {"local_delete", [](int, const fs::path& h) { return json::Value{{"paths", {(h / "a.txt").string()}}}; }},
    {"local_paste",
     [](int, const fs::path& h) {
       return json::Value{{"paths", {(h / "a.txt").string()}}, {"dir", (h / "sub").string()}, {"mv", false}};
     }},
    {"os_clip_files", [](int, const fs::path&) { return json::Value{{"since", 0}}; }},
    {"open_downloads", [](int, const fs::path&) { return json::Value::object(); }},
    {"ai_save",
     [](int, const fs::path&) {
       return json::Value{{"provider", "ollama"}, {"baseUrl", ""}, {"model", ""}, {"apiKey", "sk-held"}};
     }},
    {"ai_run",
     [](int i, const fs::path&) {
       return json::Value{{"action", "translate"}, {"input", "text " + std::to_string(i)}, {"instruction", nullptr},
                          {"language", nullptr}};
     },
     true},
    {"cloud_enroll", [](int, const fs::path&) { return json::Value{{"code", "123456"}, {"name", "PC"}}; }, true},
    {"audio_status", [](int, const fs::path&) { return json::Value::object(); }},
    {"audio_set",
     [](int, const fs::path&) {
       return json::Value{{"request", {{"op", "setMute"}, {"deviceId", "speaker"}, {"muted", true}}}};
     }},
    {"test_notification", [](int, const fs::path&) { return json::Value::object(); }},
    {"adb_start", [](int, const fs::path&) { return json::Value::object(); }},
    {"hotspot_start", [](int, const fs::path&) { return json::Value::object(); }},
};

TEST_F(OutsideWaits, EveryCommandThatWaitsOutsideHeldAtOnceStopsNothingOfThePhoneLink) {
  auto phone = f.connect_phone("Pixel");
  phone->set_auto_pong(true);

  for (const Held& h : HELD)
    for (int i = 0; i < HELD_OF_EACH; ++i) start_call(h.command, h.args(i, hung));
  // A listing of the silent folder is answered by its own time limit.
  start_call("local_list", json::Value{{"path", (hung / "docs").string()}});
  // Every kind reached its gate (or its server) before the phone starts.
  EXPECT_TRUE(f.fake.ui->drain_until([&] { return gate.waiting() >= 8 * 6; }, 15s)) << gate.waiting();

  // The phone's text, image clip and file arrive; the PC's copy reaches it.
  phone->send(clip_text_message("typed on the phone", "t1"));
  const PngBytes png = build_png(4, 4, 8, GREY, PngBytes(16, 200));
  const std::string digest = crypto::sha256_hex(png);
  phone->send(json::Value{{"t", "clip.image"}, {"id", "i1"}, {"hash", digest}, {"mime", "image/png"}, {"size", png.size()}});
  phone->send(json::Value{{"t", "chunk"}, {"id", "i1"}, {"seq", 0}}, crypto::Bytes(png.begin(), png.end()));
  phone->send(json::Value{{"t", "end"}, {"id", "i1"}, {"sha256", digest}});
  std::string content(300 * 1024, 'x');
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  SendResult sent = send_file(*phone, "report.bin", crypto::as_bytes(content), {}, 10s);
  EXPECT_TRUE(sent.accepted);

  EXPECT_TRUE(clipboard->wait_for_writes(2, 10s)) << "the phone's clips did not reach the clipboard";
  std::vector<ports::ClipWrite> writes = clipboard->writes();
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const ports::ClipWrite& w) {
    return w.kind == ports::ClipWrite::Kind::Text && w.text == "typed on the phone";
  }));
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                          [](const ports::ClipWrite& w) { return w.kind == ports::ClipWrite::Kind::Image; }));
  EXPECT_TRUE(holds_within([&] {
    return fs::exists(received / "report.bin") && test::read_file(received / "report.bin") == content;
  }, 10s)) << "the phone's file was not received";

  clipboard->copy(ClipContent::from_text("copied on the pc"));
  WireMessage clip = phone->wait_for(
      [](const WireMessage& m) { return proto::message_kind(m) == "clip.text"; }, "the PC's clip", 10s);
  EXPECT_EQ(std::string(clip.payload.begin(), clip.payload.end()), "copied on the pc");

  phone->set_auto_pong(false);
  phone->send(json::Value{{"t", "ping"}});
  phone->wait_for("pong", 5s);
  phone->set_auto_pong(true);

  // A second phone connects meanwhile (its address is recorded on the way).
  auto second = f.connect_phone("Tablet");
  second->send(clip_text_message("from the tablet", "t2"));
  EXPECT_TRUE(holds_within([&] {
    auto w = clipboard->writes();
    return std::any_of(w.begin(), w.end(), [](const ports::ClipWrite& x) { return x.text == "from the tablet"; });
  }, 10s));

  // The page's other commands are answered too, and the PC's places say
  // which one does not answer.
  app::ipc::Outcome places = f.call_command("local_places");
  ASSERT_TRUE(places.ok()) << places.error_text();
  bool marked = false;
  for (const auto& p : places.value()["places"])
    if (p["name"] == "文档") marked = p.value("unreachable", false);
  EXPECT_TRUE(marked) << places.value().dump();
  EXPECT_TRUE(f.call_command("get_state").ok());

  // Nothing held was answered but with a refusal in the program's words; each
  // kind has commands still waiting.
  std::map<std::string, std::vector<std::string>> early = answers();
  for (const Held& h : HELD) {
    SCOPED_TRACE(h.command);
    if (h.own_time_limit) continue;
    for (const std::string& text : early[h.command]) {
      const bool refused = text.find("没有响应，已有") != std::string::npos || text.starts_with("同时等待外部响应的操作太多");
      EXPECT_TRUE(refused) << text;
    }
    EXPECT_LT(early[h.command].size(), static_cast<std::size_t>(HELD_OF_EACH)) << "none was held";
  }
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return answers()["local_list"].size() == 1; }, 20s));
  EXPECT_EQ(answers()["local_list"][0], "无法访问「文档」：5 秒内没有响应");

  // Released: every command is answered.
  gate.open();
  server.close();
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return unanswered() == 0; }, 120s)) << unanswered() << " unanswered";
  std::map<std::string, std::vector<std::string>> all = answers();
  for (const Held& h : HELD) EXPECT_EQ(all[h.command].size(), static_cast<std::size_t>(HELD_OF_EACH)) << h.command;
  // The phone's link went on all along.
  phone->send(json::Value{{"t", "ping"}});
  phone->set_auto_pong(false);
  phone->wait_for("pong", 5s);
}

// The quit with a command of each kind still waiting outside, as the program
// quits: App goes here at once, since no job and no task holds it; then the
// runtime, with its pools and its suspended tasks. The jobs, released only
// then, touch nothing of either (the sanitizer build reports any such touch)
// and end, letting go of what they hold.
TEST_F(OutsideWaits, JobsReleasedAfterAQuitTouchNothingGone) {
  std::size_t at_gate = 0;
  for (const Held& h : HELD) {
    // Its notification is shown by App's own worker, which App's end waits for.
    if (std::string_view(h.command) == "test_notification") continue;
    start_call(h.command, h.args(0, hung));
    at_gate += !h.own_time_limit;
  }
  ASSERT_TRUE(f.fake.ui->drain_until([&] {
    return gate.waiting() >= static_cast<int>(at_gate) && f.runtime.outside().counts().running >= std::size(HELD) - 1;
  }, 15s)) << gate.waiting() << " at the gate";
  // What the jobs hold: each is let go of once its job has ended.
  std::vector<std::weak_ptr<const void>> held = {f.app->ai, f.app->audio, f.app->hotspot, f.app->files,
                                                 f.app->cloud.copy()};

  std::weak_ptr<app::App> app = f.app;
  app::end_phone_work(*f.app);
  ASSERT_TRUE(app::close_app_holds(*f.app->holds, 10s));
  f.app.reset();
  EXPECT_TRUE(app.expired()) << "a job or a task still holds App";
  owner.reset();  // the runtime, its pools and its suspended tasks

  gate.open();
  server.close();
  EXPECT_TRUE(holds_within([&] {
    return std::all_of(held.begin(), held.end(), [](const std::weak_ptr<const void>& w) { return w.expired(); });
  }, 60s)) << "a job did not end";
  EXPECT_TRUE(holds_within([&] { return gate.waiting() == 0; }));
}

}  // namespace
}  // namespace zelto::outside_waits_test
