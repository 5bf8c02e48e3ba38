// Slow is not silent for the code that goes through a folder: a listing, a
// walk, a copy or a removal that keeps getting answers is waited for however
// long it takes, one whose folder stops answering is given up after the
// silence time. Each runs as the file manager and a phone's requests run it,
// on the outside pool with a give-up, over a disk whose every call is slow.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/files/local_ops.hpp"
#include "core/files/pcfs_listing.hpp"
#include "core/files/tree_ops.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/runtime.hpp"
#include "tests/support/gate.hpp"
#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

using namespace std::chrono_literals;

// Every look at an entry under `folder` takes `pause`; from the
// `stop_after`-th on (when given) the folder answers no more until it is
// released, and then at once.
struct SlowFolder {
  std::string folder;
  std::chrono::milliseconds pause{0};
  int stop_after = -1;
  std::atomic<int> calls{0};
  test::Gate gate{std::chrono::seconds(30)};
  std::atomic<bool> released{false};

  void release() {
    released = true;
    gate.open();
  }
};

net::awaitable<std::string> run_with_give_up(rt::Place place, std::function<void()> job, rt::Duration silence) {
  auto step = [job] { job(); };
  try {
    co_await rt::run_outside(std::move(place), std::move(step), silence);
    co_return std::string("done");
  } catch (const rt::PlaceSilent& e) {
    co_return std::string("silent: ") + e.what();
  }
}

TEST(SlowListing, AFolderThatKeepsAnsweringIsWaitedForOneThatStopsIsGivenUp) {
  const rt::Duration silence = 100ms;
  // 60 entries of 10 ms each: six silences.
  using Op = std::function<void(const Disk& disk, const fs::path& tree, const fs::path& elsewhere)>;
  struct Case {
    const char* what;
    Op op;
  };
  const Case cases[] = {
      {"the file manager's listing",
       [](const Disk& d, const fs::path&, const fs::path&) { local_list(d, "D:/tree"); }},
      {"a phone's listing", [](const Disk& d, const fs::path& t, const fs::path&) { list_folder(d, t.string()); }},
      {"a phone's walk", [](const Disk& d, const fs::path& t, const fs::path&) { walk_folder(d, t.string(), {}); }},
      {"the walk before a copy to a phone",
       [](const Disk& d, const fs::path& t, const fs::path&) {
         std::vector<WalkedFile> files;
         std::vector<std::string> folders;
         local_walk(d, t.string(), "", files, folders);
       }},
      {"a copy of a folder",
       [](const Disk& d, const fs::path& t, const fs::path& e) { copy_tree(d, t.string(), e.string(), "copy"); }},
      {"a removal of a folder", [](const Disk& d, const fs::path& t, const fs::path&) { remove_tree(d, t.string()); }},
  };
  struct Shape {
    const char* how;
    int stop_after;
    const char* expected;
  };
  const Shape shapes[] = {
      {"answers slowly all along", -1, "done"},
      {"answers a few times, then no more", 5, "silent: 无法访问「慢盘」：1 秒内没有响应"},
  };
  rt::Runtime runtime(1, rt::OutsideWork::Options{});
  runtime.start();
  for (const Case& c : cases) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(c.what) + ", " + s.how);
      TempDir dir;
      const fs::path tree = dir.path() / "tree";
      fs::create_directories(tree / "sub");
      make_files(tree, 40);
      make_files(tree / "sub", 20);
      fs::create_directories(dir.path() / "elsewhere");
      auto slow = std::make_shared<SlowFolder>();
      slow->folder = tree.string();
      slow->pause = 10ms;
      slow->stop_after = s.stop_after;
      FaultHook hook = [slow](FsCall call, const std::string& native) {
        if (slow->released || !native.starts_with(slow->folder)) return 0;
        if (call != FsCall::stat && call != FsCall::lstat) return 0;
        const int n = ++slow->calls;
        if (slow->stop_after >= 0 && n >= slow->stop_after) slow->gate.wait();
        std::this_thread::sleep_for(slow->pause);
        return 0;
      };
      DriveMap drives = DriveMap::empty();
      drives.map('D', dir.path().string());
      Disk disk(drives, hook);
      const rt::Place place{"folder:" + dir.path().string(), "慢盘"};
      std::function<void()> job = [op = c.op, disk, tree, elsewhere = dir.path() / "elsewhere"] {
        op(disk, tree, elsewhere);
      };
      const auto started = std::chrono::steady_clock::now();
      auto result = net::co_spawn(runtime.executor(), run_with_give_up(place, job, silence), net::use_future);
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(result.get(), s.expected);
      if (s.stop_after < 0) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * silence);
      }
      slow->release();
      EXPECT_TRUE(runtime.outside().wait_idle(30s));
    }
  }
}

}  // namespace
}  // namespace zelto::files::testing
