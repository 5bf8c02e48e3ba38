// The pages' phone commands against a scripted phone: listings, passed-on
// ops with their time limits, previews, opening and staging phone files.
#include "core/phone_files/phone_commands.hpp"

#include "core/files/page_path.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/rt/runtime.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::files {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakePhone;
using test::read_file;
using test::write_file;

// Fixture shared by every phone test. The fake phone serves files from tmp/phone, drive D is
// mapped to the temp root, and a two-thread runtime runs the coroutine commands.
class PhoneCommands : public ::testing::Test {
 protected:
  // The DCIM folder exists before any test writes into it. Mapping D to the temp root is what
  // makes copies under tmp/cache show up as D:\cache\... pages in the staging tests.
  PhoneCommands() {
    fs::create_directories(tmp.path() / "phone" / "sdcard" / "DCIM");
    drives.map('D', tmp.path().string());
    runtime.start();
  }
  // The runtime threads are stopped and joined in the destructor body, which runs before the
  // members are destroyed. No coroutine can still be touching the phone or the temp folder once
  // they go.
  ~PhoneCommands() override {
    runtime.stop();
    runtime.join();
  }

  template <class T>
  T run(net::awaitable<T> task) {
    // co_spawn with use_future lets the test thread block on a coroutine's result. An exception
    // thrown inside the coroutine is rethrown by get.
    std::future<T> f = net::co_spawn(runtime.executor(), std::move(task), net::use_future);
    // The ten-second wait turns a hung command into a test failure instead of a stuck test run.
    if (f.wait_for(10s) != std::future_status::ready) throw Error("the command did not end");
    return f.get();
  }
  template <class T>
  std::string error_of(net::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  // Maps a phone path to the host file behind it: substr(1) drops the leading slash, so
  // "/sdcard/a.jpg" becomes tmp/phone/sdcard/a.jpg. The argument must start with '/'.
  fs::path on_phone(const std::string& p) { return tmp.path() / "phone" / p.substr(1); }

  test::TempDir tmp;
  DriveMap drives = DriveMap::empty();
  rt::Runtime runtime{2};
  std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>(tmp.path() / "phone", 2);
  // Default timings. The time limits checked in FsTimeLimitsByTheExactOp are the ones these
  // defaults produce.
  PhoneTimings timings;
};

// Five entries come back joined and in order while the phone saw three requests. The listing is
// fetched in several pages and concatenated.
TEST_F(PhoneCommands, ListJoinsEveryPage) {
  for (const char* n : {"a", "b", "c", "d", "e"}) write_file(on_phone(std::string("/sdcard/DCIM/") + n), "x");
  json::Value r = run(phone_list(phone, timings, "p", "/sdcard/DCIM"));
  EXPECT_EQ(r["path"], "/sdcard/DCIM");
  ASSERT_EQ(r["entries"].size(), 5u);
  EXPECT_EQ(r["entries"][4]["n"], "e");
  EXPECT_EQ(phone->requests().size(), 3u);

  fs::create_directory(on_phone("/empty"));
  // An empty folder gives an empty array, not a missing or null field.
  EXPECT_EQ(run(phone_list(phone, timings, "p", "/empty"))["entries"], json::Value::array());
  // Once the phone is marked disconnected, the command fails with the phone's own not-connected
  // text. The later tests expect this same text.
  phone->connected = false;
  EXPECT_EQ(error_of(phone_list(phone, timings, "p", "/sdcard")), "手机未连接");
}

// Only the exact lowercase names get the long 1800-second limit. "Delete" with a capital letter,
// and unknown ops such as "media", fall back to the 20-second limit.
TEST_F(PhoneCommands, FsTimeLimitsByTheExactOp) {
  struct Case {
    const char* op;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"roots", 6s},     {"status", 6s},  {"delete", 1800s}, {"copy", 1800s}, {"move", 1800s},
      {"rename", 20s},   {"mkdir", 20s},  {"ring", 20s},     {"Delete", 20s}, {"media", 20s},
  };
  // The script answers every op at once, so each run completes and only the recorded timeout is
  // under test.
  phone->script = [](const std::string&, const json::Value&) -> std::optional<FsReply> {
    return FsReply{json::Value{{"ok", true}}, {}};
  };
  for (const auto& c : cases) run(phone_fs(phone, timings, "p", c.op, json::Value::object()));
  auto reqs = phone->requests();
  // One request is recorded per op, in order, so reqs[i] pairs with cases[i].
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].op, cases[i].op);
    EXPECT_EQ(reqs[i].timeout, cases[i].limit) << cases[i].op;
  }
}

TEST_F(PhoneCommands, FsReturnsTheHeaderAsSentAndDropsThePayload) {
  // The header carries the transport fields "t" and "rid". The expected result is this whole
  // object unchanged, and the three payload bytes appear nowhere in it.
  json::Value header{{"t", "fs.res"}, {"rid", "r1"}, {"ok", true}, {"battery", 80}, {"model", "X"}};
  phone->script = [&](const std::string& op, const json::Value& args) -> std::optional<FsReply> {
    EXPECT_EQ(op, "status");
    EXPECT_EQ(args, (json::Value{{"extra", 1}}));
    return FsReply{header, {1, 2, 3}};
  };
  EXPECT_EQ(run(phone_fs(phone, timings, "p", "status", json::Value{{"extra", 1}})), header);
  // A script that throws stands in for a phone that gives no reply. The command passes that
  // Error's message to the caller word for word.
  phone->script = [](const std::string&, const json::Value&) -> std::optional<FsReply> {
    throw Error("手机没有响应（手机 App 可能需要更新）");
  };
  EXPECT_EQ(error_of(phone_fs(phone, timings, "p", "status", json::Value::object())),
            "手机没有响应（手机 App 可能需要更新）");
}

// The thumb op gets the path and the pixel size as "px". The reply payload is base64-encoded
// behind a JPEG data-URL prefix, and the request carries a 20-second limit.
TEST_F(PhoneCommands, ThumbIsADataUrl) {
  std::vector<std::uint8_t> payload = {0xFF, 0xD8, 0xFF, 0xE0, 'x'};
  phone->script = [&](const std::string& op, const json::Value& args) -> std::optional<FsReply> {
    EXPECT_EQ(op, "thumb");
    EXPECT_EQ(args, (json::Value{{"path", "/sdcard/a.jpg"}, {"px", 96}}));
    return FsReply{json::Value{{"ok", true}}, payload};
  };
  EXPECT_EQ(run(phone_thumb(phone, timings, "p", "/sdcard/a.jpg", 96)), "data:image/jpeg;base64,/9j/4Hg=");
  EXPECT_EQ(phone->requests().back().timeout, 20s);
  // An empty payload is not an error: the result is the bare prefix.
  payload.clear();
  EXPECT_EQ(run(phone_thumb(phone, timings, "p", "/sdcard/a.jpg", 96)), "data:image/jpeg;base64,");
}

// Each open pulls into its own folder, named base/<16 lowercase hex>/ followed by the file name.
// Both the folder and base are owner-only (0700). A failed pull calls back nothing and leaves no
// folder behind.
TEST_F(PhoneCommands, OpenPullsIntoAFreshFolderEachTime) {
  write_file(on_phone("/sdcard/DCIM/a.jpg"), "picture");
  std::vector<std::string> opened;
  auto open = [&](const std::string& p) { opened.push_back(p); };
  fs::path base = tmp.path() / "cache" / "Kelvornad";
  run(phone_open(phone, base, "p", "/sdcard/DCIM/a.jpg", open));
  run(phone_open(phone, base, "p", "/sdcard/DCIM/a.jpg", open));
  ASSERT_EQ(opened.size(), 2u);
  // regex_replace escapes every regex metacharacter in the base path (the dots, for example), so
  // the base is matched literally. After it come the hex folder and the escaped file name.
  std::regex shape(std::regex_replace(base.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   "/[0-9a-f]{16}/a\\.jpg");
  for (const auto& p : opened) {
    EXPECT_TRUE(std::regex_match(p, shape)) << p;
    EXPECT_EQ(read_file(p), "picture");
    // Masking with perms::all keeps only the nine rwx bits, so the check is exactly 0700.
    EXPECT_EQ(fs::status(fs::path(p).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);

  phone->connected = false;
  EXPECT_EQ(error_of(phone_open(phone, base, "p", "/sdcard/DCIM/a.jpg", open)), "手机未连接");
  EXPECT_EQ(opened.size(), 2u);
  // The base folder holds exactly the two folders from the successful opens.
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2);  // nothing left over
}

// hold returns true for every transfer, so the fake phone keeps the pull open. wait_held hands
// back that transfer and drop loses it. The waiting open must then end within five seconds with
// the cancelled error rather than hang.
TEST_F(PhoneCommands, OpenOfALostPullIsCancelled) {
  write_file(on_phone("/sdcard/a.txt"), "a");
  phone->hold = [](const std::string&, const std::string&) { return true; };
  std::future<void> f = net::co_spawn(
      runtime.executor(), phone_open(phone, tmp.path() / "k", "p", "/sdcard/a.txt", [](const std::string&) {}),
      net::use_future);
  phone->drop(phone->wait_held());
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  try {
    f.get();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "已取消");
  }
}

// A symlink to a real directory is refused with Error. An existing folder open to everyone is
// narrowed to 0700 rather than rejected.
TEST_F(PhoneCommands, PrivateFolderRefusesALink) {
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "linked");
  EXPECT_THROW(make_private_folder(tmp.path() / "linked"), Error);
  fs::create_directory(tmp.path() / "open");
  fs::permissions(tmp.path() / "open", fs::perms::all);
  make_private_folder(tmp.path() / "open");
  EXPECT_EQ(fs::status(tmp.path() / "open").permissions() & fs::perms::all, fs::perms::owner_all);
}

class Staging : public PhoneCommands {
 protected:
  // stage reuses the same Staged map across calls within one test. That sharing lets a repeated
  // request find an earlier copy.
  std::vector<std::string> stage(std::vector<PhoneFileRef> files) {
    return run(stage_phone(phone, staged, staging, drives, "p", std::move(files)));
  }
  std::size_t pulls() {
    std::size_t n = 0;
    // Counts the fake phone's log lines that start with "pull ", one for each file actually
    // transferred.
    for (const auto& l : phone->log()) n += l.starts_with("pull ");
    return n;
  }
  // Dereferences the optional result, so every staged page must map back to a host path through
  // drive D.
  std::string native(const std::string& page) { return *page_to_native(drives, page); }

  std::shared_ptr<Staged> staged = std::make_shared<Staged>();
  fs::path staging = tmp.path() / "cache" / "Kelvornad" / "out";
};

TEST_F(Staging, UnchangedFilesArePulledOnce) {
  write_file(on_phone("/sdcard/a.jpg"), "A");
  write_file(on_phone("/sdcard/b.txt"), "B");
  std::vector<std::string> first = stage({{"/sdcard/a.jpg", 1, 100}, {"/sdcard/b.txt", 1, 200}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with("D:\\cache\\Kelvornad\\out\\")) << first[0];
  EXPECT_TRUE(first[0].ends_with("\\a.jpg"));
  EXPECT_EQ(read_file(native(first[0])), "A");
  EXPECT_EQ(read_file(native(first[1])), "B");
  EXPECT_EQ(pulls(), 2u);

  // The same path, size and time returns the earlier page with no new pull.
  EXPECT_EQ(stage({{"/sdcard/a.jpg", 1, 100}}), std::vector<std::string>{first[0]});
  EXPECT_EQ(pulls(), 2u);

  // A changed size or time is another file; a deleted copy is pulled again.
  std::vector<std::string> changed = stage({{"/sdcard/a.jpg", 2, 100}});
  // Size 2 instead of 1 yields a new page and a third pull.
  EXPECT_NE(changed[0], first[0]);
  EXPECT_EQ(pulls(), 3u);
  // The staged copy is deleted behind the map's back. Staging b.txt again notices the missing copy
  // and pulls it into a new page.
  fs::remove(native(first[1]));
  std::vector<std::string> again = stage({{"/sdcard/b.txt", 1, 200}});
  EXPECT_NE(again[0], first[1]);
  EXPECT_EQ(read_file(native(again[0])), "B");
  EXPECT_EQ(pulls(), 4u);
}

// A staged copy carries the phone file's own time (the pull's answer, which
// the page's listing shows too): the program that takes it sees the photo's
// date, not the time of the drag.
TEST_F(Staging, CopiesKeepTheListedTime) {
  write_file(on_phone("/sdcard/a.jpg"), "A");
  write_file(on_phone("/sdcard/b.jpg"), "B");
  // The phone file's time is set to the same millisecond value the ref carries. The copy must
  // match it exactly.
  test::set_mtime_ms(on_phone("/sdcard/a.jpg"), 1000000000123);
  std::vector<std::string> out = stage({{"/sdcard/a.jpg", 1, 1000000000123}, {"/sdcard/b.jpg", 1, 0}});
  EXPECT_EQ(test::mtime_ms(native(out[0])), 1000000000123u);
  // A time of 0 is treated as unknown, so the copy keeps its own write time, which is later than
  // the listed value.
  EXPECT_GT(test::mtime_ms(native(out[1])), 1000000000123u) << "an unknown time leaves the copy as it is";
}

TEST_F(Staging, NamesAndFailures) {
  fs::create_directories(on_phone("/sdcard/dir"));
  write_file(on_phone("/sdcard/ok.txt"), "ok");
  // Only bad.txt fails. Files are staged in order, so ok.txt succeeds first.
  phone->transfer_error = [](const std::string&, const std::string& from) -> std::optional<std::string> {
    if (from == "/sdcard/bad.txt") return std::string("文件不存在");
    return std::nullopt;
  };
  // The error is the failing file's name, then the separator shown, then the phone's message.
  // Staging stops at that file.
  EXPECT_EQ(error_of(stage_phone(phone, staged, staging, drives, "p",
                                 {{"/sdcard/ok.txt", 2, 0}, {"/sdcard/bad.txt", 1, 0}, {"/sdcard/never", 1, 0}})),
            "bad.txt：文件不存在");
  EXPECT_EQ(staged->with([](auto& m) { return m.size(); }), 1u);  // the first stays staged
  // No log line mentions "never", so the file after the failure was never requested.
  for (const auto& l : phone->log()) EXPECT_EQ(l.find("never"), std::string::npos);

  // A path ending in "/" is staged as "file"; so is a name that is no plain name.
  phone->transfer_error = [](const std::string&, const std::string&) { return std::optional<std::string>("x"); };
  EXPECT_EQ(error_of(stage_phone(phone, staged, staging, drives, "p", {{"/sdcard/dir/", 0, 0}})), "file：x");
  EXPECT_EQ(error_of(stage_phone(phone, staged, staging, drives, "p", {{"/sdcard/..", 0, 0}})), "file：x");

  // With the failure hook cleared and the phone disconnected, the error still carries the
  // file-name prefix.
  phone->transfer_error = nullptr;
  phone->connected = false;
  EXPECT_EQ(error_of(stage_phone(phone, staged, staging, drives, "p", {{"/sdcard/ok.txt", 9, 9}})),
            "ok.txt：手机未连接");
}

// The same lost-transfer case as OpenOfALostPullIsCancelled, here through staging.
TEST_F(Staging, ALostOutcomeIsCancelled) {
  write_file(on_phone("/sdcard/a"), "a");
  phone->hold = [](const std::string&, const std::string&) { return true; };
  std::future<std::vector<std::string>> f = net::co_spawn(
      runtime.executor(), stage_phone(phone, staged, staging, drives, "p", {{"/sdcard/a", 1, 1}}), net::use_future);
  phone->drop(phone->wait_held());
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  try {
    f.get();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "已取消");
  }
}

}  // namespace
}  // namespace zelto::files
