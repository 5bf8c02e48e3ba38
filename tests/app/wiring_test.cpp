// The program's wiring as a whole: every row of the command table has a
// handler once the program registered its commands, and the file manager's
// job list can be read back by a window that was closed while jobs ran.
#include <gtest/gtest.h>

#include "app/files/file_desk.hpp"
#include "app/ipc/dispatcher.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/fake/fake_hotspot.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

files::JobEntry entry(std::uint64_t qid, std::string name, std::string state) {
  files::JobEntry e;
  e.qid = qid;
  e.name = std::move(name);
  e.state = std::move(state);
  e.job.dir = "up";
  e.job.peer = "phone-1";
  e.job.dest = "/storage/emulated/0/Download";
  return e;
}

}  // namespace

TEST(Wiring, EveryRowOfTheCommandTableHasAHandler) {
  AppFixture f;
  EXPECT_FALSE(f.app->dispatcher->rows_without_handler().empty()) << "nothing is registered before the wiring";
  // What the program hands over before it registers its commands.
  f.app->files = app::make_linux_file_desk(f.app->env, &f.runtime.outside());
  f.app->hotspot = std::make_shared<platform::fake::FakeHotspot>();
  app::register_commands(*f.app);
  EXPECT_EQ(f.app->dispatcher->rows_without_handler(), std::vector<std::string>{});
}

TEST(Wiring, QueueStateAnswersTheWholeJobListInQueueOrder) {
  AppFixture f;
  app::register_commands(*f.app);
  EXPECT_EQ(json::to_compact(f.call_command("queue_state", "{}", "files").value()), "[]");

  // Jobs that ran while the file manager was closed: one finished, one
  // failed, one half way.
  f.app->jobs.with([](std::deque<files::JobEntry>& jobs) {
    files::JobEntry done = entry(3, "photo.jpg", "done");
    done.bytes_done = done.total = 2048;
    done.files_done = done.files = 1;
    files::JobEntry failed = entry(4, "notes", "failed");
    failed.error = "手机拒绝了";
    failed.job.mv = true;
    files::JobEntry running = entry(7, "video.mp4", "running");
    running.bytes_done = 1000;
    running.bytes_current = 500;
    running.total = 4000;
    running.files = 2;
    jobs.push_back(done);
    jobs.push_back(failed);
    jobs.push_back(running);
  });
  app::ipc::Outcome out = f.call_command("queue_state", "{}", "files");
  ASSERT_TRUE(out.ok()) << out.error_text();
  EXPECT_EQ(out.value(), json::parse(
            R"([{"qid":3,"name":"photo.jpg","dir":"up","dest":"/storage/emulated/0/Download","mv":false,)"
            R"("state":"done","error":null,"detail":null,"waiting":null,"done":2048,"total":2048,"filesDone":1,"files":1},)"
            R"({"qid":4,"name":"notes","dir":"up","dest":"/storage/emulated/0/Download","mv":true,)"
            R"("state":"failed","error":"手机拒绝了","detail":null,"waiting":null,"done":0,"total":0,"filesDone":0,"files":0},)"
            R"({"qid":7,"name":"video.mp4","dir":"up","dest":"/storage/emulated/0/Download","mv":false,)"
            R"("state":"running","error":null,"detail":null,"waiting":null,"done":1500,"total":4000,"filesDone":0,"files":2}])"));
}
