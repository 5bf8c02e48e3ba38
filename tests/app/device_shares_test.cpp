// A paired phone browsing this PC has its share of the outside pool, and the
// desktop user keeps room that no phone takes: however many requests a phone
// sends, over however many places, the user's own commands are answered; a
// place full of a phone's requests still lists for the user; a burst of a
// phone's walks holds the memory of a few at a time and gives it back. The
// pool is the program's own, with its real bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "app/commands/audio_commands.hpp"
#include "app/files/file_desk.hpp"
#include "app/setup.hpp"
#include "app/wiring.hpp"
#include "core/files/disk.hpp"
#include "platform/fake/audio.hpp"
#include "platform/fake/desktop_files.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/resident_memory.hpp"

namespace zelto::device_shares_test {
namespace {

using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const DEVICE_BUSY = "这台设备同时请求的操作太多，请稍后再试";

bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The path as a phone names it (C: is "/").
std::string wire(const fs::path& p) {
  std::string s = p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return "C:" + s;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// A walked tree: a chain of folders with long names, then `kFolders` folders
// of `kFiles` files each, so that every entry's path is long and a walk holds
// some megabytes.
constexpr int kChain = 28;
constexpr int kFolders = 8;
constexpr int kFiles = 400;

class DeviceShares : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kMounts; ++i) {
      fs::create_directories(mount(i));
      test::write_file(mount(i) / "f.txt", "f");
    }
    fs::create_directories(docs / "big");
    fs::create_directories(system_folder / "big");
    test::write_file(docs / "a.txt", "a");
    test::write_file(system_folder / "b.txt", "b");
    make_tree();

    app::App& a = *f.app;
    // The mounts do not answer; "big" folders list only when their gate
    // opens (their parents answer); a walk of the tree pauses before its last
    // folder, holding what it has gathered, until `tail` opens.
    files::FaultHook hook = [this](files::FsCall call, const std::string& native) {
      if (native.starts_with(mounts.string())) hung.wait();
      if (call == files::FsCall::open_dir && native == (docs / "big").string()) docs_big.wait();
      if (call == files::FsCall::open_dir && native == (system_folder / "big").string()) system_big.wait();
      if (call == files::FsCall::open_dir && native.starts_with(tree.string())) pause_before_last_folder(native);
      return 0;
    };
    files::Disk disk(files::DriveMap(), hook);
    std::vector<files::FolderPlaces::Root> roots;
    for (int i = 0; i < kMounts; ++i) roots.push_back({mount(i).string(), "网络磁盘 " + std::to_string(i)});
    roots.push_back({tree.string(), "树"});
    disk.set_places(files::FolderPlaces(roots, [] { return std::vector<std::string>{"/"}; }));
    auto folders = std::make_shared<platform::FakeKnownFolders>();
    folders->folders[platform::KnownFolder::documents] = docs.string();
    a.files = app::make_file_desk(disk, folders, std::make_shared<platform::FakeTrash>(),
                                  std::make_shared<platform::FakeOpener>(), f.tmp / "cache" / "out", &f.runtime.outside());
    a.audio = std::make_shared<app::AudioHost>(std::make_shared<platform::fake::FakeAudioSystem>(),
                                               [](const json::Value&) {});
    app::register_commands(a);
    auto error = app::setup_app(f.app, {"zelto", "--hidden"}, "/");
    ASSERT_FALSE(error) << *error;
    a.engine->config.with([&](Config& c) {
      c.settings.allow_remote_browse = true;
      save_config(c);
    });
  }

  void TearDown() override {
    for (test::Gate* g : {&hung, &docs_big, &system_big, &tail}) g->open();
    holds_within([&] { return f.runtime.outside().counts().running == 0; }, 60s);
  }

  fs::path mount(int i) const { return mounts / ("m" + std::to_string(i)); }

  void make_tree() {
    fs::path at = tree;
    for (int level = 0; level < kChain; ++level) at /= std::string(100, static_cast<char>('a' + level % 26));
    for (int k = 0; k < kFolders; ++k) {
      const fs::path folder = at / ("folder" + std::to_string(k));
      fs::create_directories(folder);
      for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("file " + std::to_string(i) + std::string(40, 'x')));
    }
    deepest_walk_path_bytes = (at.string().size() - tree.string().size()) + 10 + 50;
  }

  // Counts the folders a walk of the tree opens on its own thread (the tree
  // itself first); at its last folder, all others gathered, it waits at `tail`.
  void pause_before_last_folder(const std::string& native) {
    thread_local int opened = 0;
    if (native == tree.string()) opened = 0;
    if (++opened == 1 + kChain + kFolders) tail.wait();
  }

  static void ask(ScriptedPeer& p, const std::string& rid, const std::string& op, const fs::path& path) {
    p.send(json::Value{{"t", "fs"}, {"rid", rid}, {"op", op}, {"path", wire(path)}});
  }

  // Reads what the phones are sent, keeping their "fs.res", until `done` holds.
  using Replies = std::map<ScriptedPeer*, std::vector<WireMessage>>;
  static bool read_replies(Replies& replies, const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto& [p, got] : replies) {
        if (!p->wait_readable(5ms)) continue;
        WireMessage m = p->recv();
        const std::string kind = proto::message_kind(m);
        // Only the answers are kept: a walk's page is a megabyte.
        if (kind == "fs.res") got.push_back(WireMessage(std::move(m.header)));
        if (kind == "ping") p->send(json::Value{{"t", "pong"}});
      }
    }
    return true;
  }
  // The refusals' texts other than the device's own one.
  static std::set<std::string> other_refusals(const std::vector<WireMessage>& replies) {
    std::set<std::string> out;
    for (const std::string& text : refusals(replies))
      if (text != DEVICE_BUSY) out.insert(text);
    return out;
  }
  static std::vector<std::string> refusals(const std::vector<WireMessage>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies)
      if (r.header.value("ok", false) == false) out.push_back(r.header.value("error", ""));
    return out;
  }
  static std::size_t answered_ok(const std::vector<WireMessage>& replies) {
    return std::count_if(replies.begin(), replies.end(), [](const WireMessage& r) { return r.header.value("ok", false); });
  }

  // The names a listing of the user's answered with, or its error.
  std::vector<std::string> user_list(const fs::path& folder) {
    app::ipc::Outcome out = f.call_command("local_list", json::Value{{"path", folder.string()}}.dump());
    if (!out.ok()) return {"error: " + out.error_text()};
    std::vector<std::string> names;
    for (const auto& e : out.value()["entries"]) names.push_back(e["n"]);
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr int kMounts = 24;
  AppFixture f;
  fs::path mounts = f.tmp / "mnt";
  fs::path docs = f.tmp / "docs";
  fs::path system_folder = f.tmp / "srv";  // no known folder, no mount: the system disk's place
  fs::path tree = f.tmp / "tree";
  std::size_t deepest_walk_path_bytes = 0;
  // A folder call waits until the test opens its gate; it gives up by
  // itself after a while so that a failing test ends.
  test::Gate hung{120s}, docs_big{120s}, system_big{120s}, tail{120s};
};

// More places than the pool's share each filled by one phone, with every
// kind of request: the phone is held to its share, the user's commands are
// all answered meanwhile.
TEST_F(DeviceShares, APhoneOverMorePlacesThanThePoolsShareLeavesTheUsersCommandsAnswered) {
  auto phone = f.connect_phone("Pixel", false);
  const rt::OutsideWork::Options& bounds = f.runtime.outside().options();
  struct Request {
    const char* op;
    const char* below;  // in the mount
  };
  const Request requests[] = {{"list", ""}, {"stat", "f.txt"}, {"pull", "f.txt"}, {"walk", ""}, {"create", "new"}};
  // 24 mounts x 8 requests: 192, more than the pool's 128 threads.
  const int asked = kMounts * 8;
  for (int i = 0; i < kMounts; ++i) {
    for (int k = 0; k < 8; ++k) {
      const Request& r = requests[k % std::size(requests)];
      std::string below = r.below;
      if (below == "new") below += std::to_string(k);
      ask(*phone, "m" + std::to_string(i) + "-" + std::to_string(k), r.op, below.empty() ? mount(i) : mount(i) / below);
    }
  }
  // Each request was taken (running or waiting) or refused.
  Replies got{{phone.get(), {}}};
  std::vector<WireMessage>& replies = got[phone.get()];
  auto taken = [&] {
    const rt::OutsideWork::Counts c = f.runtime.outside().counts();
    return c.running + c.waiting;
  };
  ASSERT_TRUE(read_replies(got, [&] { return replies.size() + taken() >= static_cast<std::size_t>(asked); }));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    app::ipc::Outcome places = f.call_command("local_places");
    EXPECT_TRUE(places.ok()) << places.error_text();
    EXPECT_EQ(user_list(docs), (std::vector<std::string>{"a.txt", "big"}));
    app::ipc::Outcome audio = f.call_command("audio_status");
    EXPECT_TRUE(audio.ok()) << audio.error_text();
  }

  // The phone holds its share and no more, and was told so in its own words.
  EXPECT_LE(f.runtime.outside().device_load(phone->identity().id), bounds.device_jobs);
  EXPECT_LE(hung.waiting(), static_cast<int>(bounds.device_threads));
  EXPECT_EQ(other_refusals(replies), std::set<std::string>{});

  // Released, every request it was not refused is answered.
  const std::size_t refused = refusals(replies).size();
  hung.open();
  ASSERT_TRUE(read_replies(got, [&] { return replies.size() == static_cast<std::size_t>(asked); }));
  EXPECT_EQ(answered_ok(replies), asked - refused);
}

// A place that answers, filled by two phones' listings of a folder in it that
// does not: the user's listing of the place is answered, for a known folder
// and for the system disk, which holds every folder no other place holds.
TEST_F(DeviceShares, APlaceFullOfPhonesRequestsStillListsForTheUser) {
  struct Case {
    const char* place;
    fs::path folder;
    test::Gate& big;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"文档", docs, docs_big, {"a.txt", "big"}},
      {"the system disk", system_folder, system_big, {"b.txt", "big"}},
  };
  auto phone = f.connect_phone("Pixel", false);
  auto tablet = f.connect_phone("Tablet", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    const std::string key = f.app->files->disk.place_of(c.folder.string()).key;
    Replies replies{{phone.get(), {}}, {tablet.get(), {}}};
    auto all = [&] { return replies[phone.get()].size() + replies[tablet.get()].size(); };
    for (ScriptedPeer* p : {phone.get(), tablet.get()})
      for (int k = 0; k < 64; ++k) ask(*p, "big-" + std::to_string(k), "list", c.folder / "big");
    ASSERT_TRUE(read_replies(replies, [&] { return all() + f.runtime.outside().load(key) >= 128; }));

    for (int round = 0; round < 3; ++round) EXPECT_EQ(user_list(c.folder), c.names) << round;
    for (auto& [p, got] : replies) EXPECT_EQ(other_refusals(got), std::set<std::string>{});

    // Released, each phone's requests that were taken are answered.
    std::map<ScriptedPeer*, std::size_t> refused;
    for (auto& [p, got] : replies) refused[p] = refusals(got).size();
    c.big.open();
    ASSERT_TRUE(read_replies(replies, [&] { return all() == 128; }));
    for (auto& [p, got] : replies) EXPECT_EQ(answered_ok(got), 64 - refused[p]);
  }
}

// A burst of one phone's walks: no more than its share of them hold their
// entries at once, and what they held goes back once the burst is over.
TEST_F(DeviceShares, ABurstOfWalksHoldsTheMemoryOfAFewAndGivesItBack) {
  auto phone = f.connect_phone("Pixel", false);
  const std::size_t share = f.runtime.outside().options().device_large_jobs;
  // What one walk holds at its pause: its entries' paths, each in a string
  // of its own, and the entries themselves.
  const double walk_mib = (kFolders - 1) * kFiles * (deepest_walk_path_bytes + 64.0) / (1 << 20);
  const std::string key = f.app->files->disk.place_of(tree.string()).key;
  const int asked = 40;

  const double before = resident_mib();
  for (int k = 0; k < asked; ++k) ask(*phone, "walk-" + std::to_string(k), "walk", tree);
  Replies got{{phone.get(), {}}};
  std::vector<WireMessage>& replies = got[phone.get()];
  ASSERT_TRUE(read_replies(got, [&] {
    return replies.size() + f.runtime.outside().load(key) >= static_cast<std::size_t>(asked) &&
           tail.waiting() >= static_cast<int>(share);
  }));
  // No walk beyond the share gathers its entries meanwhile.
  EXPECT_FALSE(holds_within([&] { return tail.waiting() > static_cast<int>(share); }, 300ms)) << tail.waiting();
  const double held = resident_mib() - before;
  EXPECT_EQ(other_refusals(replies), std::set<std::string>{});

  tail.open();
  ASSERT_TRUE(read_replies(got, [&] { return replies.size() == static_cast<std::size_t>(asked); }, 60s));
  const std::size_t walked = answered_ok(replies);
  EXPECT_GE(walked, share);
  RecordProperty("walk_mib", std::to_string(walk_mib));
  RecordProperty("held_mib", std::to_string(held));
  if (!kOwnAllocator) {
    // The sanitizer's allocator keeps what is freed in its quarantine.
    RecordProperty("memory", "not measured under the address sanitizer");
    return;
  }
  // The share's walks, and room for the program's own (threads, replies).
  EXPECT_LT(held, (share + 1) * walk_mib + 8) << "one walk holds " << walk_mib << " MiB";
  // Within a minute of the burst's end, back to where it began, give or take
  // the memory of one walk.
  double after = 0;
  EXPECT_TRUE(holds_within([&] { return (after = resident_mib()) < before + walk_mib + 4; }, 60s))
      << "before " << before << " MiB, after " << after << " MiB";
}

}  // namespace
}  // namespace zelto::device_shares_test
