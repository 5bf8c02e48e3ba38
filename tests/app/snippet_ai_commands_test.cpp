// The snippet and AI commands end to end in the shell: a page (attached to
// the page bridge as the page host attaches one) sends invoke frames, the
// dispatcher runs the handlers over the real stores and engine, and the page
// gets reply and event frames; scripted PCs and a phone watch what travels.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/app.hpp"
#include "app/commands/snippet_ai_commands.hpp"
#include "app/forwarder.hpp"
#include "core/ai/store.hpp"
#include "core/json/writer.hpp"
#include "core/snippets/store.hpp"
#include "platform/fake/data_protection.hpp"
#include "platform/fake/desktop.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"
#include "tests/support/chat_standin.hpp"
#include "tests/support/gate.hpp"

using namespace zelto;
using namespace zelto::app;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Runs a real App over the transfer harness's engine with a fake desktop. Effects that would reach
// the clipboard or the upload are replaced by recorders behind one mutex, since handlers may run
// on other threads.
class ShellSnippetAiTest : public TransferTest {
 protected:
  ShellSnippetAiTest()
      : fake(platform::fake::make_fake_desktop(false)),
        owner(std::make_shared<App>(fake.desktop(), h.runtime)),
        app(*owner) {
    // Log lines may come from other threads, hence the lock.
    app.log_fn = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    app.engine = h.engine;
    wire_snippet_ai_services(app);
    // Opening both stores through the wired services has to report no error (nullopt) before the
    // AI store is replaced below.
    EXPECT_EQ(app.services.open_snippet_store(app, data.path() / "snippets"), std::nullopt);
    EXPECT_EQ(app.services.open_ai_store(app, data.path()), std::nullopt);
    // The real key protection is not wanted here: the fake stands in.
    app.ai = ai::open_ai_store(data.path(), protection);
    app.services.copy_text = [this](App&, const std::string& text) { record(copied, text); };
    app.services.write_clipboard_text = [this](App&, const std::string& text) { record(written, text); };
    app.services.spawn_snippet_upload = [this](App&) { record(uploads, "upload"); };
    ai::ExchangeOptions exchange;
    // The exchange gets fixed timings and an empty environment table rather than the test
    // process's variables.
    exchange.timings = ai::AiTimings{3000ms, 10000ms};
    exchange.env = program::env_table({});
    register_snippet_ai_commands(app, exchange);
    // Every frame the bridge sends to the page lands in frames. The returned page id addresses the
    // invoke frames sent later.
    page = app.bridge->attach_page("main", [this](std::string frame) { record(frames, frame); });
  }

  // What is still queued for the UI thread holds the bridge: run it.
  ~ShellSnippetAiTest() override {
    fake.ui->drain();
    // Waits up to 30 s for every hold on the App to close.
    close_app_holds(*app.holds, 30s);
  }

  void record(std::vector<std::string>& into, const std::string& what) {
    std::lock_guard lock(mutex);
    into.push_back(what);
  }
  // Hands over the list and empties it in one locked step, so no frame is seen twice or lost
  // between reading and clearing.
  std::vector<std::string> take(std::vector<std::string>& from) {
    std::lock_guard lock(mutex);
    return std::exchange(from, {});
  }

  // Sends an invoke frame and returns the reply frame; event frames that came
  // before it stay in `events`.
  std::string invoke(const std::string& cmd, const std::string& args) { return reply_to(send_invoke(cmd, args), cmd); }
  // Sends an invoke frame without waiting for its reply; its id.
  std::uint64_t send_invoke(const std::string& cmd, const std::string& args) {
    // Ids start at 1 and grow with each call, so each reply can be matched to its invoke.
    const std::uint64_t id = ++next_id;
    app.bridge->on_page_frame(page, R"({"k":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
                                        R"(","args":)" + args + "}");
    return id;
  }
  // Frames read while waiting that are not this reply are kept in events, in arrival order. After
  // the reply, one more drain moves late frames, such as events sent after it, into events as
  // well. 20 s without the reply fails the expectation and returns an empty string.
  std::string reply_to(std::uint64_t id, const std::string& cmd) {
    std::string reply;
    bool got = fake.ui->drain_until([&] {
      for (const std::string& f : take(frames)) {
        json::Value v = json::parse(f);
        if (v["k"] == "reply" && v["id"] == id) {
          reply = f;
        } else {
          events.push_back(f);
        }
      }
      return !reply.empty();
    }, 20s);
    EXPECT_TRUE(got) << cmd << " was not answered";
    fake.ui->drain();
    for (const std::string& f : take(frames)) events.push_back(f);
    return reply;
  }
  // The value (or error) of a reply frame as its JSON text.
  static std::string value_of(const std::string& reply) {
    // Relies on value being the reply's last key and the frame ending in a brace. For
    // {"id":1,"k":"reply","value":true}, at points at "value":, the 8 characters are skipped and
    // the final brace dropped, leaving true. A reply without value gives <error> plus its error
    // text.
    auto at = reply.find(R"("value":)");
    if (at == std::string::npos) return "<error>" + json::parse(reply)["error"].get<std::string>();
    return reply.substr(at + 8, reply.size() - at - 9);
  }
  std::vector<std::string> take_events() { return std::exchange(events, {}); }

  // A save or delete that changes the store emits these two event frames, in this order, each with
  // an empty payload.
  const std::vector<std::string> BOTH_EVENTS{R"({"event":"snippetsChanged","k":"event","payload":{}})",
                                             R"({"event":"clipHistory","k":"event","payload":{}})"};

  TempDir data;
  std::shared_ptr<platform::fake::FakeDataProtection> protection =
      std::make_shared<platform::fake::FakeDataProtection>();
  // Members initialise in declaration order. owner's initialiser reads fake, so fake stays
  // declared above it, and data and protection exist before the constructor body opens the stores
  // in them.
  platform::fake::FakeDesktop fake;
  std::shared_ptr<App> owner;  // links to App need it shared
  // Bound to *owner in the constructor; it stays valid as long as the fixture holds owner.
  App& app;
  std::uint64_t page = 0;
  std::uint64_t next_id = 0;
  std::mutex mutex;
  std::vector<std::string> frames, events, copied, written, uploads, logged;
};

}  // namespace

// A save goes to the connected PC but not to the phone, and each save or delete that changes the
// store asks for one upload.
TEST_F(ShellSnippetAiTest, SavingListingAndDeletingThroughThePage) {
  ScriptedPeer& pc = connect("Desk", "windows");
  ScriptedPeer& phone = connect("Pixel", "android");

  // A null id creates a new record, and an empty title takes the text as the title.
  std::string saved = value_of(invoke("snippet_save", R"({"id":null,"title":"","text":"工作邮箱 a@b.c","pinned":true})"));
  json::Value record = json::parse(saved);
  const std::string id = record["id"];
  const std::string at = std::to_string(record["created_at"].get<std::uint64_t>());
  // The record with its keys in declaration order.
  EXPECT_EQ(saved, R"({"id":")" + id + R"(","title":"工作邮箱 a@b.c","text":"工作邮箱 a@b.c","pinned":true,"created_at":)" +
                       at + R"(,"updated_at":)" + at + R"(,"version":1,"deleted":false,"deleted_at":null})");
  EXPECT_EQ(take_events(), BOTH_EVENTS);
  EXPECT_EQ(pc.expect("snippet.sync").header["snippet"]["id"], id);
  EXPECT_EQ(take(uploads).size(), 1u);

  EXPECT_EQ(value_of(invoke("snippet_list", "{}")), "[" + saved + "]");

  // The first delete returns true, emits both events and sends a deleted record to the PC. A
  // second delete of the same id returns false and emits nothing.
  EXPECT_EQ(value_of(invoke("snippet_delete", R"({"id":")" + id + R"("})")), "true");
  EXPECT_EQ(take_events(), BOTH_EVENTS);
  EXPECT_EQ(pc.expect("snippet.sync").header["snippet"]["deleted"], true);
  EXPECT_EQ(value_of(invoke("snippet_delete", R"({"id":")" + id + R"("})")), "false");
  EXPECT_TRUE(take_events().empty());
  // Deleted records stay out of the list.
  EXPECT_EQ(value_of(invoke("snippet_list", "{}")), "[]");
  // Only the delete that changed something asked for an upload since the last take.
  EXPECT_EQ(take(uploads).size(), 1u);

  // Text made only of spaces counts as empty and is refused before anything is stored or sent.
  EXPECT_EQ(value_of(invoke("snippet_save", R"({"id":"","title":"","text":"  ","pinned":false})")),
            "<error>片段内容不能为空");
  EXPECT_TRUE(take_events().empty());
  phone.expect_silence(200ms);
  pc.expect_silence(50ms);
}

TEST_F(ShellSnippetAiTest, ActivationCopiesOnlyLiveSnippets) {
  // Activation copies the text sent by the page, not the stored {{date}} text, and returns null.
  std::string id = json::parse(value_of(invoke("snippet_save", R"({"id":null,"title":"d","text":"{{date}}","pinned":false})")))["id"];
  EXPECT_EQ(value_of(invoke("snippet_activate", R"({"id":")" + id + R"(","text":"2025-01-06"})")), "null");
  EXPECT_EQ(take(copied), std::vector<std::string>{"2025-01-06"});

  invoke("snippet_delete", R"({"id":")" + id + R"("})");
  // Once the record is deleted it can no longer be activated, and nothing is copied.
  EXPECT_EQ(value_of(invoke("snippet_activate", R"({"id":")" + id + R"(","text":"2025-01-07"})")),
            "<error>这个常用片段已经不存在");
  EXPECT_TRUE(take(copied).empty());
}

TEST_F(ShellSnippetAiTest, TheForwarderMergesThroughTheStore) {
  // The engine-event forwarder, with the store's side filled in.
  std::shared_ptr<App> shared(&app, [](App*) {});
  ScriptedPeer& a = connect("Desk A", "windows");
  ScriptedPeer& b = connect("Desk B", "windows");
  // Connecting leaves frames behind; they are dropped so only this merge's frames are compared.
  take(frames);
  Snippet remote{"r1", "t", "from A", false, 1, 1'700'000'000'000, 2, false, std::nullopt};
  a.send(json::Value{{"t", "snippet.sync"}, {"snippet", snippet_to_value(remote)}});
  // The test takes the engine event from the harness and hands it to the forwarder itself.
  on_engine_event(shared, h.wait_event<ev::SnippetSync>());
  fake.ui->drain();
  // A merged remote record emits both snippet events, then the generic engine event.
  EXPECT_EQ(take(frames), (std::vector<std::string>{BOTH_EVENTS[0], BOTH_EVENTS[1],
                                                    R"({"event":"engine","k":"event","payload":null})"}));
  // The merge is relayed to the other PC, B, and not sent back to A, the sender.
  EXPECT_EQ(b.expect("snippet.sync").header["snippet"]["id"], "r1");
  a.expect_silence(150ms);
  EXPECT_EQ(snippets::find_snippet(*app.snippets, "r1"), remote);

  // The same record again: merged into nothing, so no page events but "engine".
  b.send(json::Value{{"t", "snippet.sync"}, {"snippet", snippet_to_value(remote)}});
  on_engine_event(shared, h.wait_event<ev::SnippetSync>());
  fake.ui->drain();
  EXPECT_EQ(take(frames), std::vector<std::string>{R"({"event":"engine","k":"event","payload":null})"});

  // A write that fails is logged with the store's text.
  std::filesystem::create_directory(data.path() / "snippets" / "snippets.json.tmp");
  Snippet newer = remote;
  // A higher version makes the record differ from the stored one, so the merge tries to write it.
  newer.version = 3;
  a.send(json::Value{{"t", "snippet.sync"}, {"snippet", snippet_to_value(newer)}});
  on_engine_event(shared, h.wait_event<ev::SnippetSync>());
  // The lock guards logged, which the log callback fills.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(logged.empty());
  // Only the start of the line is fixed; the rest is the store's own error text.
  EXPECT_EQ(logged.back().rfind("[snippet] merge failed: write ", 0), 0u) << logged.back();
}

// Records saved before a PC connects, the deleted one included, reach that PC when the forwarder
// sees its PeerConnected; the phone gets none.
TEST_F(ShellSnippetAiTest, AConnectingPcGetsEveryRecordThroughTheForwarder) {
  std::shared_ptr<App> shared(&app, [](App*) {});
  std::string first = json::parse(value_of(invoke("snippet_save", R"({"id":null,"title":"","text":"one","pinned":false})")))["id"];
  std::string gone = json::parse(value_of(invoke("snippet_save", R"({"id":null,"title":"","text":"two","pinned":true})")))["id"];
  invoke("snippet_delete", R"({"id":")" + gone + R"("})");
  ScriptedPeer& pc = connect("Desk C", "windows");
  ScriptedPeer& phone = connect("Pixel", "android");
  on_engine_event(shared, ev::PeerConnected{pc.identity().id, "Desk C", "127.0.0.1"});
  on_engine_event(shared, ev::PeerConnected{phone.identity().id, "Pixel", "127.0.0.1"});
  // Records arrive in save order: first, then the deleted one with deleted set.
  EXPECT_EQ(pc.expect("snippet.sync").header["snippet"]["id"], first);
  json::Value tomb = pc.expect("snippet.sync").header["snippet"];
  EXPECT_EQ(tomb["id"], gone);
  EXPECT_EQ(tomb["deleted"], true);
  phone.expect_silence(150ms);
}

TEST_F(ShellSnippetAiTest, AiSettingsAndARunThroughThePage) {
  ScriptedPeer& phone = connect("Pixel", "android");
  ChatStandin standin;
  // With nothing saved, the status reports deepseek with empty values and configured false.
  EXPECT_EQ(value_of(invoke("ai_status", "{}")),
            R"({"baseUrl":"","configured":false,"keySet":false,"model":"","provider":"deepseek"})");
  // The provider has to be one of the known ids; the label text is refused.
  EXPECT_EQ(value_of(invoke("ai_save", R"({"provider":"OpenAI 兼容","baseUrl":"","model":"","apiKey":null})")),
            "<error>AI 供应商只能是 DeepSeek、OpenAI 兼容或 Ollama");
  const std::string base = standin.base("ok");
  // Provider and key are trimmed and the provider lowercased: " OpenAI " is stored as openai, and
  // " sk-page " is sent as Bearer sk-page.
  EXPECT_EQ(value_of(invoke("ai_save", R"({"provider":" OpenAI ","baseUrl":")" + base +
                                           R"(","model":"m-2","apiKey":" sk-page "})")),
            R"({"baseUrl":")" + base + R"(","configured":true,"keySet":true,"model":"m-2","provider":"openai"})");
  // The plain key does not appear in ai.json; only its protected form is written.
  EXPECT_EQ(test::read_file(data.path() / "ai.json").find("sk-page"), std::string::npos);

  // The reply names the provider and model used. The answer is written through
  // write_clipboard_text, not copy_text.
  EXPECT_EQ(value_of(invoke("ai_run", R"({"action":"summary","input":"长文","instruction":null,"language":null})")),
            R"({"text":"这是回答。","provider":"openai","model":"m-2"})");
  EXPECT_EQ(take(written), std::vector<std::string>{"这是回答。"});
  EXPECT_TRUE(take(copied).empty());  // not recorded in the history, not sent
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(standin.requests()[0].header("Authorization"), "Bearer sk-page");

  // An unknown action fails with its name in the text and writes nothing.
  EXPECT_EQ(value_of(invoke("ai_run", R"({"action":"poem","input":"x","instruction":null,"language":null})")),
            "<error>不支持的 AI 操作：poem");
  EXPECT_TRUE(take(written).empty());
  EXPECT_TRUE(take_events().empty());
  phone.expect_silence(150ms);
}

// While the keyring seals the key of a new server (an unlock prompt may keep
// it for long), an AI action still goes to the old server with the old key;
// once sealed, to the new server with the new key. The old key never reaches
// the new server.
TEST_F(ShellSnippetAiTest, AnActionDuringASaveGoesWithTheSettingsBeforeIt) {
  // Wraps the fake protection. While held is set, protect flags sealing and waits at the gate
  // before sealing, standing for a keyring kept busy by an unlock prompt.
  class HeldKeyring final : public ports::DataProtection {
   public:
    HeldKeyring(std::shared_ptr<ports::DataProtection> inner, test::Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
    std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) override {
      if (held.load()) {
        sealing = true;
        gate_.wait();
      }
      return inner_->protect(plain);
    }
    std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) override { return inner_->unprotect(blob); }
    std::atomic<bool> held{false};
    std::atomic<bool> sealing{false};

   private:
    std::shared_ptr<ports::DataProtection> inner_;
    test::Gate& gate_;
  };
  test::Gate gate;
  auto keyring = std::make_shared<HeldKeyring>(protection, gate);
  app.ai = ai::open_ai_store(data.path(), keyring);
  ChatStandin old_server, new_server;
  const std::string run = R"({"action":"summary","input":"长文","instruction":null,"language":null})";
  ASSERT_EQ(json::parse(value_of(invoke("ai_save", R"({"provider":"openai","baseUrl":")" + old_server.base("ok") +
                                                       R"(","model":"m-old","apiKey":"sk-old"})")))["keySet"],
            true);

  // From here on, the next seal waits at the gate.
  keyring->held = true;
  const std::uint64_t saving = send_invoke("ai_save", R"({"provider":"openai","baseUrl":")" + new_server.base("ok") +
                                                          R"(","model":"m-new","apiKey":"sk-new"})");
  // Waits until the save is inside protect, so the new settings are still pending.
  ASSERT_TRUE(fake.ui->drain_until([&] { return keyring->sealing.load(); }, 10s));
  // While the seal waits, both status and runs still see the old server and key.
  EXPECT_EQ(json::parse(value_of(invoke("ai_status", "{}")))["baseUrl"], old_server.base("ok"));
  EXPECT_EQ(value_of(invoke("ai_run", run)), R"({"text":"这是回答。","provider":"openai","model":"m-old"})");
  EXPECT_TRUE(new_server.requests().empty()) << "a request reached the new server before its key was sealed";
  ASSERT_EQ(old_server.requests().size(), 1u);
  EXPECT_EQ(old_server.requests()[0].header("Authorization"), "Bearer sk-old");

  // Opening the gate lets the save finish; its reply is then collected by its id.
  gate.open();
  EXPECT_EQ(json::parse(value_of(reply_to(saving, "ai_save")))["baseUrl"], new_server.base("ok"));
  // After the save, runs use the new server with the new key.
  EXPECT_EQ(value_of(invoke("ai_run", run)), R"({"text":"这是回答。","provider":"openai","model":"m-new"})");
  ASSERT_EQ(new_server.requests().size(), 1u);
  EXPECT_EQ(new_server.requests()[0].header("Authorization"), "Bearer sk-new");
}

TEST_F(ShellSnippetAiTest, OpeningTheSnippetStoreCanEndTheStart) {
  TempDir other;
  // A plain file where the snippet folder belongs makes the open return an error text, which
  // starts with the fixed prefix.
  test::write_file(other.path() / "snippets", "a file where the folder belongs");
  auto error = app.services.open_snippet_store(app, other.path() / "snippets");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("无法读取常用片段：", 0), 0u) << *error;
}
