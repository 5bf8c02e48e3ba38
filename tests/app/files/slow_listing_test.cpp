// The file manager's listing of a folder gives up on the folder's silence,
// never on the listing's length: a folder that lists slowly, over several
// times the give-up, is listed; one that stops answering is given up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "core/files/disk.hpp"
#include "platform/fake/desktop_files.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/gate.hpp"

namespace zelto::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SlowListing, TheFileManagerListsASlowFolderAndGivesUpOnASilentOne) {
  struct Case {
    const char* shape;
    int stop_after;  // the folder's calls answered before it stops; -1: it never does
    std::string expected;
  };
  const Case cases[] = {
      {"answers slowly all along", -1, "40 entries"},
      {"answers a few times, then no more", 5, "无法访问「慢盘」：1 秒内没有响应"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    test::AppFixture f;
    const fs::path folder = f.tmp / "slow";
    fs::create_directories(folder);
    for (int i = 0; i < 40; ++i) test::write_file(folder / ("f" + std::to_string(i)), "");
    auto gate = std::make_shared<test::Gate>(30s);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Each call on the folder takes 10 ms: 40 of them, four times the give-up.
    files::FaultHook slow = [folder = folder.string(), gate, calls, stop = c.stop_after](files::FsCall,
                                                                                          const std::string& native) {
      if (!native.starts_with(folder)) return 0;
      if (stop >= 0 && ++*calls >= stop) gate->wait();
      std::this_thread::sleep_for(10ms);
      return 0;
    };
    files::Disk disk(files::DriveMap(), slow);
    disk.set_places(files::FolderPlaces({{folder.string(), "慢盘"}}, [] { return std::vector<std::string>{"/"}; }));
    f.app->files = make_file_desk(disk, std::make_shared<platform::FakeKnownFolders>(),
                                  std::make_shared<platform::FakeTrash>(), std::make_shared<platform::FakeOpener>(),
                                  f.tmp / "cache" / "out", &f.runtime.outside());
    f.app->files->list_answer = 100ms;
    register_file_commands(*f.app);

    ipc::Outcome out = f.call_command("local_list", json::Value{{"path", folder.string()}}.dump());
    const std::string got =
        out.ok() ? std::to_string(out.value()["entries"].size()) + " entries" : out.error_text();
    EXPECT_EQ(got, c.expected);
    gate->open();
    EXPECT_TRUE(f.runtime.outside().wait_idle(30s));
  }
}

}  // namespace
}  // namespace zelto::app
