// The clipboard history commands through the dispatcher, on an App whose
// set-up step started the engine with a fake clipboard listener.
#include <gtest/gtest.h>

#include "app/forwarder.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/json/writer.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

class ClipCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.app->engine_start.clipboard = clipboard->starter();
    app::register_commands(*f.app);
    auto error = app::setup_app(f.app, {"zelto", "--hidden"}, "/");
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(f.app->clip);
  }

  app::ipc::Outcome ask(const std::string& command, const std::string& args = "{}") {
    app::ipc::Outcome out = f.call_command(command, args);
    EXPECT_FALSE(!out.ok() && out.error_text() == "no answer to " + command) << command;
    return out;
  }

  std::size_t history_size() { return ask("clip_history").value().size(); }

  AppFixture f;
  std::shared_ptr<platform::FakeClipboard> clipboard = platform::FakeClipboard::create();
};

}  // namespace

TEST_F(ClipCommandsTest, TheHistoryCommandsAnswerThroughTheDispatcher) {
  EXPECT_EQ(json::to_compact(ask("clip_history").value()), "[]");
  EXPECT_EQ(f.app->clip->pause, f.app->pause);  // one pause for the commands and the sync gate

  clipboard->copy(ClipContent::from_text("copied"));
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return history_size() == 1; }));
  json::Value list = ask("clip_history").value();
  EXPECT_EQ(list[0]["text"], "copied");
  EXPECT_EQ(list[0]["from"], "pc");
  EXPECT_FALSE(list[0].contains("thumb"));
  const std::uint64_t id = list[0]["id"];

  app::ipc::Outcome recopied = ask("clip_recopy_id", "{\"id\":" + std::to_string(id) + "}");
  EXPECT_TRUE(recopied.ok()) << recopied.error_text();
  EXPECT_TRUE(recopied.value().is_null());
  EXPECT_EQ(clipboard->writes().back(), ports::ClipWrite::from_text("copied"));

  app::ipc::Outcome gone = ask("clip_recopy_id", "{\"id\":12345}");
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.error_text(), "这条历史已经过期");

  EXPECT_TRUE(ask("clip_recopy", R"({"text":"from a page"})").ok());
  EXPECT_EQ(clipboard->writes().back(), ports::ClipWrite::from_text("from a page"));
  EXPECT_EQ(history_size(), 2u);

  EXPECT_TRUE(ask("clip_history_clear").ok());
  EXPECT_EQ(history_size(), 0u);
  EXPECT_FALSE(ask("clip_recopy", "{}").ok());  // the dispatcher's own argument check
}

// An SMS code is the phone's clip: on the clipboard, listed as from the phone,
// never as this PC's own copy (which would be sent back to the phone).
TEST_F(ClipCommandsTest, AnSmsCodeIsThePhonesClip) {
  app::on_engine_event(f.app, ev::Sms{"phone1", std::nullopt, std::nullopt, "654321", std::nullopt});
  ASSERT_TRUE(clipboard->wait_for_writes(1, 10s));
  EXPECT_EQ(clipboard->writes().back(), ports::ClipWrite::from_text("654321"));
  json::Value list = ask("clip_history").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["text"], "654321");
  EXPECT_EQ(list[0]["from"], "phone");
}

TEST_F(ClipCommandsTest, EveryHistoryChangeIsAnnouncedToThePages) {
  auto announced = [&] {
    std::size_t n = 0;
    for (const auto& [label, frame] : f.fake.windows->frames()) {
      json::Value v = json::parse(frame);
      n += v["k"] == "event" && v["event"] == "clipHistory" && v["payload"] == json::Value::object();
    }
    return n;
  };
  f.app->desktop.windows->create(platform::WindowSpec{"main", "index.html", "Zelto"});
  const std::size_t before = announced();
  ask("clip_recopy", R"({"text":"one"})");
  ask("clip_history_clear");
  EXPECT_TRUE(f.fake.ui->drain_until([&] { return announced() == before + 2; }));
}
