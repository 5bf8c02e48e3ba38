// The file-job worker against a scripted phone: copies up and down, folder
// names, moves, cancels at every stage, listing faults and names from the
// phone that must not reach outside the target folder.
#include "core/phone_files/file_jobs.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>
#include <thread>

#include "core/rt/runtime.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/job_board.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

using namespace std::chrono_literals;
using test::Board;
using test::FakePhone;

// Polls ok every 5 ms until it holds or the limit passes, and returns false on timeout so callers
// wrap it in ASSERT_TRUE. ok is checked before the deadline, so a condition already true returns
// true even with a zero limit.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Builds on PcfsTest's host disk: uploads read "D:\\" paths from d() and downloads to "E:\\" land
// in e(). The FakePhone serves a "phone" folder beside d(), and the Board shares that phone. One
// JobContext ties the two together for job_worker.
class FileJobs : public PcfsTest {
 protected:
  // "/sdcard" must exist before any upload, since it is the default destination. The context takes
  // the board, phone, host disk, default timings and board->running.
  FileJobs() {
    fs::create_directories(phone_root() / "sdcard");
    ctx_ = std::make_shared<JobContext>(JobContext{board, phone, host().disk(), PhoneTimings{}, board->running});
  }
  // Stopping and joining here ends every worker thread before ctx_, board and phone are destroyed.
  // Those members are declared after runtime, so they are destroyed first.
  ~FileJobs() override { runtime.stop(); runtime.join(); }

  fs::path phone_root() const { return d().parent_path() / "phone"; }
  // Drops the leading '/', so "/sdcard/a.txt" maps to phone_root()/"sdcard/a.txt". Every caller
  // passes a path that starts with '/'.
  fs::path on_phone(const std::string& p) const { return phone_root() / p.substr(1); }

  // up and down build a one-path Job for "phone1" with the given destination and move flag.
  // mv=true makes it a move that deletes its source.
  Job up(std::string path, std::string dest = "/sdcard", bool mv = false) {
    return Job{"up", "phone1", {std::move(path)}, std::move(dest), mv};
  }
  Job down(std::string path, std::string dest = "E:\\", bool mv = false) {
    return Job{"down", "phone1", {std::move(path)}, std::move(dest), mv};
  }
  // Queues one entry per path and runs the worker until it ends.
  std::uint64_t run(const Job& job) {
    // A Job with several paths becomes several board entries. Only the id of the first one is
    // returned.
    std::uint64_t first = 0;
    for (const auto& p : job.paths) {
      std::uint64_t q = board->add(job, p);
      if (!first) first = q;
    }
    // Ten seconds bounds a hung worker by throwing instead of blocking the suite. get() then
    // rethrows anything the worker itself threw.
    std::future<void> worker = start_worker();
    if (worker.wait_for(10s) != std::future_status::ready) throw Error("the worker did not end");
    worker.get();
    return first;
  }
  // The worker flag is set before spawning. SingleFileUp checks that the worker clears it when it
  // ends.
  std::future<void> start_worker() {
    board->set_worker(true);
    return net::co_spawn(runtime.executor(), job_worker(ctx_), net::use_future);
  }
  // An ASSERT failure here returns only from this helper, so callers carry on after a failed wait.
  void wait_ended(std::future<void>& f) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    f.get();
  }

  rt::Runtime runtime{2};
  // The comma expression starts the runtime during member initialisation, before phone, board and
  // the constructor body, so the executor is live whenever it is used.
  const bool started = (runtime.start(), true);
  std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>(d().parent_path() / "phone");
  std::shared_ptr<Board> board = std::make_shared<Board>(phone);
  std::shared_ptr<JobContext> ctx_;
};

// "hello" is 5 bytes, so total and bytes_done are both 5. When the transfer ends, bytes_current
// returns to 0 and transfer is cleared. job_ctl holds only "t1", the one transfer id the phone
// gave out.
TEST_F(FileJobs, SingleFileUp) {
  write_file(d() / "a.txt", "hello");
  std::uint64_t q = run(up("D:\\a.txt"));
  JobEntry e = board->entry(q);
  EXPECT_EQ(e.state, "done");
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_EQ(e.total, 5u);
  EXPECT_EQ(e.files, 1u);
  EXPECT_EQ(e.bytes_done, 5u);
  EXPECT_EQ(e.files_done, 1u);
  EXPECT_EQ(e.bytes_current, 0u);
  EXPECT_EQ(e.transfer, std::nullopt);
  EXPECT_EQ(read_file(on_phone("/sdcard/a.txt")), "hello");
  EXPECT_EQ(board->job_ctl(), (std::set<std::string>{"t1"}));
  EXPECT_FALSE(board->worker_flag());
  // The count is a lower bound because progress emits may come in between.
  EXPECT_GE(board->emits(), 3);  // running, the finished transfer, done
}

// Existing "Photos" and "Photos (1)" push the copy to "Photos (2)". The trailing separators on
// source and destination change neither the name nor the folder. total is 6, from 4 bytes plus 2,
// and the empty folder is made but adds no file.
TEST_F(FileJobs, FolderUpTakesAFreeNameAndKeepsItsShape) {
  fs::create_directories(d() / "Data" / "Photos" / "2023" / "empty");
  write_file(d() / "Data" / "Photos" / "a.jpg", "AAAA");
  write_file(d() / "Data" / "Photos" / "2023" / "b.jpg", "BB");
  fs::create_directories(on_phone("/sdcard/Photos"));
  fs::create_directories(on_phone("/sdcard/Photos (1)"));

  std::uint64_t q = run(up("D:\\Data\\Photos\\", "/sdcard/"));
  JobEntry e = board->entry(q);
  EXPECT_EQ(e.name, "Photos");
  EXPECT_EQ(e.state, "done") << e.error.value_or("");
  EXPECT_EQ(e.total, 6u);
  EXPECT_EQ(e.files, 2u);
  EXPECT_EQ(e.files_done, 2u);
  EXPECT_EQ(read_file(on_phone("/sdcard/Photos (2)/a.jpg")), "AAAA");
  EXPECT_EQ(read_file(on_phone("/sdcard/Photos (2)/2023/b.jpg")), "BB");
  EXPECT_TRUE(fs::is_directory(on_phone("/sdcard/Photos (2)/2023/empty")));
  // The folder first, then its sub-folders, each before what is inside it.
  std::vector<std::string> mkdirs;
  // Each mkdir request must carry a 20 s timeout.
  for (const auto& r : phone->requests()) {
    if (r.op == "mkdir") {
      mkdirs.push_back(r.args["path"]);
      EXPECT_EQ(r.timeout, 20s);
    }
  }
  // Three mkdirs are expected: the new root, "2023" and "2023/empty". a.jpg sits directly in the
  // root and needs no folder of its own.
  ASSERT_EQ(mkdirs.size(), 3u);
  EXPECT_EQ(mkdirs[0], "/sdcard/Photos (2)");
  EXPECT_LT(std::find(mkdirs.begin(), mkdirs.end(), "/sdcard/Photos (2)/2023"),
            std::find(mkdirs.begin(), mkdirs.end(), "/sdcard/Photos (2)/2023/empty"));
}

// Free-name rules: a name that starts with a dot takes the suffix at its end. A name with an
// extension takes it before the last dot. A folder that differs only in case is no clash, so
// "my.album" is made beside "My.album". A drive root, which has no name, becomes "folder".
TEST_F(FileJobs, FolderNamesOnThePhone) {
  struct Case {
    std::string source;
    std::vector<std::string> on_phone;
    std::string made;
  } cases[] = {
      {"D:\\.config", {".config"}, "/sdcard/.config (1)"},
      {"D:\\my.album", {"my.album"}, "/sdcard/my (1).album"},
      {"D:\\my.album", {"My.album"}, "/sdcard/my.album"},
      {"D:\\", {}, "/sdcard/folder"},
  };
  for (const auto& c : cases) {
    // The phone folder is rebuilt for each case so earlier copies cannot change the free name.
    fs::remove_all(phone_root() / "sdcard");
    fs::create_directories(phone_root() / "sdcard");
    for (const auto& n : c.on_phone) fs::create_directory(phone_root() / "sdcard" / n);
    // substr(3) drops the "D:\\" prefix to find the folder under d(). The root case needs no
    // folder.
    if (c.source != "D:\\") fs::create_directories(d() / c.source.substr(3));
    run(up(c.source));
    EXPECT_TRUE(fs::is_directory(on_phone(c.made))) << c.source << " -> " << c.made;
  }
}

TEST_F(FileJobs, EmptyFolderUpIsDoneWithNothingToCount) {
  fs::create_directory(d() / "empty");
  std::uint64_t q = run(up("D:\\empty"));
  JobEntry e = board->entry(q);
  EXPECT_EQ(e.state, "done");
  EXPECT_EQ(e.total, 0u);
  EXPECT_EQ(e.files, 0u);
  EXPECT_TRUE(fs::is_directory(on_phone("/sdcard/empty")));
}

// A missing path and an unknown drive both give the not-found words. With the phone disconnected,
// a single file keeps the phone's own "peer not connected", while a folder gives the program's
// not-connected words. A transfer error is prefixed with the failing file's relative path and a
// full-width colon. A missing "/sdcard" gives the file-missing words.
TEST_F(FileJobs, FailuresUp) {
  write_file(d() / "a.txt", "a");
  fs::create_directories(d() / "f" / "sub");
  write_file(d() / "f" / "sub" / "x.bin", "x");
  struct Case {
    std::string source;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"D:\\missing", {}, "找不到这个位置"},
      {"Q:\\a.txt", {}, "找不到这个位置"},
      {"D:\\a.txt", [&] { phone->connected = false; }, "peer not connected"},
      {"D:\\f", [&] { phone->connected = false; }, "手机未连接"},
      {"D:\\f",
       [&] {
         phone->transfer_error = [](const std::string&, const std::string&) { return std::string("对方拒绝"); };
       },
       "sub/x.bin：对方拒绝"},
      {"D:\\f", [&] { fs::remove_all(phone_root() / "sdcard"); }, "文件不存在"},
  };
  for (const auto& c : cases) {
    // Connection state and transfer_error are reset on every pass so one case's arrange cannot
    // leak into the next.
    fs::create_directories(phone_root() / "sdcard");
    phone->connected = true;
    phone->transfer_error = nullptr;
    if (c.arrange) c.arrange();
    std::uint64_t q = run(up(c.source));
    EXPECT_EQ(board->entry(q).state, "failed") << c.source;
    EXPECT_EQ(board->entry(q).error, c.error) << c.source;
  }
}

// "JPEGDATA" is 8 bytes, so total is 8. An existing E:\a.jpg pushes the copy to "a (1).jpg" and
// stays untouched. The first request lists the file's parent folder from offset 0, which is where
// the size comes from.
TEST_F(FileJobs, FileDownGetsAFreeNameAndItsSize) {
  fs::create_directories(on_phone("/sdcard/DCIM"));
  write_file(on_phone("/sdcard/DCIM/a.jpg"), "JPEGDATA");
  write_file(e() / "a.jpg", "old");
  std::uint64_t q = run(down("/sdcard/DCIM/a.jpg"));
  JobEntry en = board->entry(q);
  EXPECT_EQ(en.state, "done") << en.error.value_or("");
  EXPECT_EQ(en.total, 8u);
  EXPECT_EQ(read_file(e() / "a (1).jpg"), "JPEGDATA");
  EXPECT_EQ(read_file(e() / "a.jpg"), "old");
  EXPECT_EQ(phone->requests().front().args, (json{{"path", "/sdcard/DCIM"}, {"offset", 0}}));
}

// The copy keeps the time the phone lists for its file, not the time of the pull.
TEST_F(FileJobs, FileDownKeepsThePhonesModificationTime) {
  fs::create_directories(on_phone("/sdcard/DCIM"));
  write_file(on_phone("/sdcard/DCIM/old.jpg"), "JPEG");
  const std::uint64_t taken = 1000000000123;  // 2001-09-09
  test::set_mtime_ms(on_phone("/sdcard/DCIM/old.jpg"), taken);
  std::uint64_t q = run(down("/sdcard/DCIM/old.jpg"));
  ASSERT_EQ(board->entry(q).state, "done") << board->entry(q).error.value_or("");
  // The comparison is in milliseconds, so the copy must keep the listed time, sub-second part
  // included.
  EXPECT_EQ(test::mtime_ms(e() / "old.jpg"), taken);
}

// The listing is an empty array, so the file's size is unknown. The pull still happens, with total
// left at 0.
TEST_F(FileJobs, FileDownMissingFromItsListingIsPulledAnyway) {
  phone->script = [&](const std::string& op, const json&) -> std::optional<FsReply> {
    if (op == "list") return FsReply{json{{"ok", true}}, {'[', ']'}};
    return std::nullopt;
  };
  write_file(on_phone("/hidden.bin"), "secret");
  std::uint64_t q = run(down("/hidden.bin"));
  EXPECT_EQ(board->entry(q).state, "done");
  EXPECT_EQ(board->entry(q).total, 0u);
  EXPECT_EQ(read_file(e() / "hidden.bin"), "secret");
  EXPECT_EQ(phone->requests().front().args["path"], "/");  // the parent of a top-level file
}

// total is 8, from 3 plus 5. An existing E:\Music pushes the copy to "Music (1)", with the nested
// empty folder kept.
TEST_F(FileJobs, FolderDown) {
  fs::create_directories(on_phone("/sdcard/Music/Live/Empty"));
  write_file(on_phone("/sdcard/Music/a.mp3"), "AAA");
  write_file(on_phone("/sdcard/Music/Live/b.mp3"), "BBBBB");
  fs::create_directory(e() / "Music");
  std::uint64_t q = run(down("/sdcard/Music", "E:\\"));
  JobEntry en = board->entry(q);
  EXPECT_EQ(en.state, "done") << en.error.value_or("");
  EXPECT_EQ(en.total, 8u);
  EXPECT_EQ(en.files, 2u);
  EXPECT_EQ(en.files_done, 2u);
  EXPECT_EQ(read_file(e() / "Music (1)" / "a.mp3"), "AAA");
  EXPECT_EQ(read_file(e() / "Music (1)" / "Live" / "b.mp3"), "BBBBB");
  EXPECT_TRUE(fs::is_directory(e() / "Music (1)" / "Live" / "Empty"));
}

// Each walk reply holds a good folder "sub", a folder "../up" and a file named by one bad path.
// The job must fail naming that file, not "../up". Only dest, dest/evil and dest/evil/sub may
// exist afterwards.
TEST_F(FileJobs, HostileWalkCreatesNothingOutsideTheTarget) {
  fs::create_directories(on_phone("/sdcard/evil"));
  // The last entry is built with an explicit length of 3 so its NUL stays inside the string.
  const std::string bad[] = {"../x", "a/../../x", "..\\x", "/etc/x", "C:\\x", ".", "a//b", "", std::string("a\0b", 3)};
  for (const std::string& p : bad) {
    phone->script = [p](const std::string& op, const json&) -> std::optional<FsReply> {
      if (op != "walk") return std::nullopt;
      json entries = json::array({{{"p", "sub"}, {"d", true}, {"s", 0}},
                                                {{"p", "../up"}, {"d", true}, {"s", 0}},
                                                {{"p", p}, {"d", false}, {"s", 1}}});
      std::string text = entries.dump();
      return FsReply{json{{"ok", true}}, std::vector<std::uint8_t>(text.begin(), text.end())};
    };
    fs::remove_all(e());
    fs::create_directories(e() / "dest");
    std::uint64_t q = run(down("/sdcard/evil", "E:\\dest"));
    EXPECT_EQ(board->entry(q).state, "failed");
    EXPECT_EQ(board->entry(q).error, shown_name(p) + "：路径无效");
    std::vector<std::string> made;
    for (auto it = fs::recursive_directory_iterator(e()); it != fs::recursive_directory_iterator(); ++it) {
      made.push_back(fs::relative(it->path(), e()).string());
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"dest", "dest/evil", "dest/evil/sub"})) << p;
    // No "pull" in the log means nothing was fetched before the failure.
    for (const auto& line : phone->log()) EXPECT_EQ(line.find("pull"), std::string::npos) << line;
  }
}

// local_name_of takes the last piece and ignores a trailing slash. "..", ".", a backslash inside
// the piece and the bare root all fall back to "file". staged_name_of falls back the same way.
TEST_F(FileJobs, NamesFromThePhoneBecomeLocalNames) {
  struct Case {
    std::string source;
    std::string local;
  } cases[] = {
      {"/sdcard/a.txt", "a.txt"}, {"/sdcard/dir/", "dir"}, {"/sdcard/..", "file"},
      {"/sdcard/a\\b", "file"},   {"/", "file"},           {"/sdcard/.", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_name_of(c.source), c.local) << c.source;
  // The literal is split so the 'b' is not read as another hex digit of the \xBD escape. The NUL
  // is expected to show as U+FFFD.
  EXPECT_EQ(shown_name(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(staged_name_of("/sdcard/dir/"), "file");
  EXPECT_EQ(staged_name_of("/sdcard/a.jpg"), "a.jpg");
  EXPECT_EQ(staged_name_of("/sdcard/.."), "file");
}

TEST_F(FileJobs, MovesDeleteTheirSource) {
  fs::create_directories(d() / "album" / "sub");
  write_file(d() / "album" / "sub" / "p.jpg", "P");
  fs::create_directory(d() / "outside");
  write_file(d() / "outside" / "keep.txt", "keep");
  // The link inside album points to a file outside album, so following it on delete would remove
  // keep.txt.
  fs::create_symlink(d() / "outside" / "keep.txt", d() / "album" / "link");
  // The engine offers no link at all: the move stops there and keeps its source.
  std::uint64_t q = run(up("D:\\album", "/sdcard", true));
  EXPECT_EQ(board->entry(q).state, "failed");
  // Without send_links, the link fails the move with its name and "not a file", and nothing of the
  // source is deleted.
  EXPECT_EQ(board->entry(q).error, "link：not a file");
  EXPECT_TRUE(fs::exists(d() / "album" / "sub" / "p.jpg"));
  // Sent as what it leads to, the source's link is removed as a link.
  phone->send_links = true;
  q = run(up("D:\\album", "/sdcard/", true));
  EXPECT_EQ(board->entry(q).state, "done") << board->entry(q).error.value_or("");
  // symlink_status also sees a dangling link, so this proves album, link included, is fully gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d() / "album")));
  EXPECT_EQ(read_file(d() / "outside" / "keep.txt"), "keep");  // the link was removed, not followed

  fs::create_directories(on_phone("/sdcard/Old"));
  write_file(on_phone("/sdcard/Old/x"), "x");
  // A download move deletes the phone folder last, with one delete request naming the source path
  // and a 1800 s timeout.
  q = run(down("/sdcard/Old", "E:\\", true));
  EXPECT_EQ(board->entry(q).state, "done");
  EXPECT_FALSE(fs::exists(on_phone("/sdcard/Old")));
  EXPECT_EQ(read_file(e() / "Old" / "x"), "x");
  const auto reqs = phone->requests();
  EXPECT_EQ(reqs.back().op, "delete");
  EXPECT_EQ(reqs.back().args, (json{{"paths", {"/sdcard/Old"}}}));
  EXPECT_EQ(reqs.back().timeout, 1800s);
}

// A failing unlink makes the move "failed" with the copied-but-not-deleted prefix followed by the
// permission words. The copy on the phone and the source both stay.
TEST_F(FileJobs, MoveWhoseDeletionFailsKeepsTheCopy) {
  write_file(d() / "a.txt", "a");
  fail_on(FsCall::unlink, d() / "a.txt", EACCES);
  std::uint64_t q = run(up("D:\\a.txt", "/sdcard", true));
  EXPECT_EQ(board->entry(q).state, "failed");
  EXPECT_EQ(board->entry(q).error, "已复制，但删除原文件失败：没有权限");
  EXPECT_EQ(read_file(on_phone("/sdcard/a.txt")), "a");
  EXPECT_TRUE(fs::exists(d() / "a.txt"));

  write_file(on_phone("/sdcard/b.txt"), "b");
  // The phone's delete throws, and its own message follows the same prefix. The local copy is
  // kept.
  phone->script = [](const std::string& op, const json&) -> std::optional<FsReply> {
    if (op == "delete") throw Error("没有权限删除");
    return std::nullopt;
  };
  q = run(down("/sdcard/b.txt", "E:\\", true));
  EXPECT_EQ(board->entry(q).error, "已复制，但删除原文件失败：没有权限删除");
  EXPECT_EQ(read_file(e() / "b.txt"), "b");
}

// Every offer is held, so the first file's send stays open until the cancel.
TEST_F(FileJobs, CancelBetweenFilesKeepsTheSourceAndStopsTheRest) {
  fs::create_directory(d() / "two");
  write_file(d() / "two" / "1.bin", "1");
  write_file(d() / "two" / "2.bin", "2");
  phone->hold = [](const std::string&, const std::string&) { return true; };
  std::uint64_t q = board->add(up("D:\\two", "/sdcard", true), "D:\\two");
  std::future<void> worker = start_worker();
  std::string first = phone->wait_held();
  // The phone holds the offer a moment before the worker stores its id.
  ASSERT_TRUE(board->wait_entry(q, [&](const JobEntry& e) { return e.transfer == first; }));
  // The cancel comes only after the entry shows the held transfer's id.
  board->cancel(q);
  wait_ended(worker);
  JobEntry e = board->entry(q);
  EXPECT_EQ(e.state, "cancelled");
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_EQ(e.transfer, std::nullopt);
  std::size_t sends = 0;
  // Exactly one send means the second file was never offered.
  for (const auto& line : phone->log()) sends += line.starts_with("send ");
  EXPECT_EQ(sends, 1u);
  // The move did not complete, so neither source file is deleted.
  EXPECT_TRUE(fs::exists(d() / "two" / "1.bin"));
  EXPECT_TRUE(fs::exists(d() / "two" / "2.bin"));
  // The worker's last act is cancelling the held transfer by its id.
  EXPECT_EQ(phone->log().back(), "cancel phone1 " + first);
}

TEST_F(FileJobs, CancelBeforeTheTransferIdStillStopsIt) {
  write_file(d() / "a.txt", "a");
  std::uint64_t q = board->add(up("D:\\a.txt"), "D:\\a.txt");
  phone->hold = [](const std::string&, const std::string&) { return true; };
  // The cancel lands while the offer is on its way: the entry has no id yet.
  phone->on_started = [&](const std::string&) { board->cancel(q); };
  std::future<void> worker = start_worker();
  wait_ended(worker);
  JobEntry e = board->entry(q);
  EXPECT_EQ(e.state, "cancelled");
  EXPECT_EQ(e.files_done, 0u);
  EXPECT_EQ(e.transfer, std::nullopt);
  // The entry never learnt an id, yet the worker still cancels "t1" on the phone, and nothing
  // lands there.
  EXPECT_EQ(phone->log().back(), "cancel phone1 t1");
  EXPECT_FALSE(fs::exists(on_phone("/sdcard/a.txt")));
}

// b is cancelled before the worker starts. a and c must still run, in queue order. get() here
// waits with no time limit.
TEST_F(FileJobs, QueuedJobsRunInOrderAndCancelledOnesAreSkipped) {
  write_file(d() / "a", "a");
  write_file(d() / "b", "b");
  write_file(d() / "c", "c");
  Job job{"up", "phone1", {"D:\\a", "D:\\b", "D:\\c"}, "/sdcard", false};
  std::uint64_t qa = board->add(job, "D:\\a");
  std::uint64_t qb = board->add(job, "D:\\b");
  std::uint64_t qc = board->add(job, "D:\\c");
  board->cancel(qb);
  start_worker().get();
  EXPECT_EQ(board->entry(qa).state, "done");
  EXPECT_EQ(board->entry(qb).state, "cancelled");
  EXPECT_EQ(board->entry(qc).state, "done");
  std::vector<std::string> sends;
  for (const auto& line : phone->log()) {
    if (line.starts_with("send ")) sends.push_back(line);
  }
  // Only two offers go out, a's and then c's, shown by the "/a ->" and "/c ->" in their send
  // lines.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].find("/a ->"), std::string::npos);
  EXPECT_NE(sends[1].find("/c ->"), std::string::npos);
}

// A "next" that is not past the current offset, whether with entries or with an empty page, gives
// the phone-failure words. Malformed payloads surface the JSON parser's message unchanged. calls ≤
// 1 shows that no case asks again.
TEST_F(FileJobs, AListingThatDoesNotAdvanceEnds) {
  fs::create_directories(on_phone("/sdcard/x"));
  struct Case {
    json header;
    std::string payload;
    std::string error;
  } cases[] = {
      {{{"ok", true}, {"next", 0}}, R"([{"n":"a","d":false,"s":1}])", "手机端操作失败"},
      {{{"ok", true}, {"next", 5}}, "[]", "手机端操作失败"},
      {{{"ok", true}}, "", "EOF while parsing a value at line 1 column 0"},
      {{{"ok", true}}, R"({"n":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {{{"ok", true}}, "[1] x", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    phone->script = [&](const std::string& op, const json&) -> std::optional<FsReply> {
      if (op != "list") return std::nullopt;
      // The 50-call guard turns a listing that loops into an error instead of a hang.
      if (++calls > 50) throw Error("looping");
      return FsReply{c.header, std::vector<std::uint8_t>(c.payload.begin(), c.payload.end())};
    };
    std::uint64_t q = run(down("/sdcard/x"));
    EXPECT_EQ(board->entry(q).error, c.error) << c.payload;
    EXPECT_LE(calls, 1);
  }
}

TEST_F(FileJobs, PagedListingJoinsThePagesInOrder) {
  // The second argument makes pages of two entries, as the offsets 0, 2, 4 show.
  auto small = std::make_shared<FakePhone>(phone_root(), 2);
  fs::create_directories(on_phone("/sdcard/many"));
  for (const char* n : {"a", "b", "c", "d", "e"}) write_file(on_phone(std::string("/sdcard/many/") + n), n);
  auto list = net::co_spawn(runtime.executor(),
                            paged_phone_list(small, "phone1", "/sdcard/many", "list", 20s), net::use_future);
  std::vector<json> entries = list.get();
  std::string names;
  for (const auto& e : entries) names += e["n"].get<std::string>();
  EXPECT_EQ(names, "abcde");
  std::vector<std::uint64_t> offsets;
  for (const auto& r : small->requests()) {
    offsets.push_back(r.args["offset"]);
    EXPECT_EQ(r.timeout, 20s);
  }
  // Each request asks from where the previous page ended, and the names join in page order.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2, 4}));
}

// A phone that always has more: every page holds two entries and names the
// next offset.
std::optional<FsReply> endless_page(const std::string& op, const json& args) {
  // Every page returns f<offset> and f<offset+1> and names offset+2 as next, so the listing never
  // ends on its own.
  if (op != "list") return std::nullopt;
  const std::uint64_t offset = args["offset"];
  json page = json::array({{{"n", "f" + std::to_string(offset)}, {"d", false}},
                           {{"n", "f" + std::to_string(offset + 1)}, {"d", false}}});
  std::string text = page.dump();
  return FsReply{json{{"ok", true}, {"next", offset + 2}}, {text.begin(), text.end()}};
}

// The limits are, in order, pages, entries and bytes. Each case stops on the third request and
// throws the listing-too-long Error.
TEST_F(FileJobs, AListingEndsAtItsLimits) {
  struct Case {
    ListingLimits limits;
    std::size_t pages_asked;
  } cases[] = {
      {{3, 1000, 1 << 20}, 3},  // pages
      {{100, 5, 1 << 20}, 3},   // entries: the third page would make 6
      {{100, 1000, 100}, 3},    // bytes: about 40 per page
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    // asked counts list requests only. Any other op falls through to endless_page's nullopt.
    phone->script = [&asked](const std::string& op, const json& args) {
      asked += op == "list";
      return endless_page(op, args);
    };
    auto list = net::co_spawn(runtime.executor(), paged_phone_list(phone, "phone1", "/sdcard", "list", 20s, c.limits),
                              net::use_future);
    try {
      list.get();
      ADD_FAILURE() << "the listing ended without an error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "手机返回的列表过长，已停止读取");
    }
    EXPECT_EQ(asked, c.pages_asked);
  }

  // A job over such a phone fails with that text; a listing that ends
  // exactly at the limits is whole.
  PhoneTimings t;
  // With 3 pages and 6 entries as limits, the endless phone fails the job. The second phone stops
  // naming next at offset 4 and returns exactly 3 pages of 2, so a listing that meets the limits
  // exactly is accepted whole.
  t.listing = {3, 6, 1 << 20};
  // Swapping the timings in the shared context makes the worker use these limits.
  ctx_->timings = t;
  phone->script = endless_page;
  std::uint64_t q = run(down("/sdcard/x"));
  EXPECT_EQ(board->entry(q).state, "failed");
  EXPECT_EQ(board->entry(q).error, "手机返回的列表过长，已停止读取");
  phone->script = [](const std::string& op, const json& args) -> std::optional<FsReply> {
    if (op != "list") return std::nullopt;
    const std::uint64_t offset = args["offset"];
    std::string text = json::array({{{"n", "a" + std::to_string(offset)}}, {{"n", "b" + std::to_string(offset)}}}).dump();
    json header{{"ok", true}};
    if (offset < 4) header["next"] = offset + 2;
    return FsReply{header, {text.begin(), text.end()}};
  };
  auto whole = net::co_spawn(runtime.executor(), paged_phone_list(phone, "phone1", "/sdcard", "list", 20s, t.listing),
                             net::use_future);
  EXPECT_EQ(whole.get().size(), 6u);
}

TEST_F(FileJobs, ACancelEndsTheRunningEntryWithoutWaitingForThePhone) {
  fs::create_directories(on_phone("/sdcard/DCIM"));
  write_file(on_phone("/sdcard/DCIM/a.jpg"), "A");
  write_file(on_phone("/sdcard/DCIM/b.jpg"), "B");
  // The move's deletion is never answered; its limit is the real one.
  phone->unanswered = {"delete"};
  std::uint64_t first = board->add(down("/sdcard/DCIM/a.jpg", "E:\\", true), "/sdcard/DCIM/a.jpg");
  std::uint64_t second = board->add(down("/sdcard/DCIM/b.jpg"), "/sdcard/DCIM/b.jpg");
  std::future<void> worker = start_worker();
  // Waits until the move's delete request is out and hanging unanswered.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : phone->requests())
      if (r.op == "delete") return true;
    return false;
  }));
  EXPECT_EQ(phone->requests().back().timeout, 1800s);
  // The cancel must end the entry without waiting 1800 s for the deletion. The second entry then
  // runs to done, the local copy stays, and the phone file is kept.
  board->cancel(first);
  wait_ended(worker);
  EXPECT_EQ(board->entry(first).state, "cancelled");
  EXPECT_EQ(board->entry(first).error, std::nullopt);
  EXPECT_EQ(board->entry(second).state, "done") << board->entry(second).error.value_or("");
  EXPECT_EQ(read_file(e() / "a.jpg"), "A");  // the copy stays
  EXPECT_EQ(read_file(e() / "b.jpg"), "B");
  EXPECT_TRUE(fs::exists(on_phone("/sdcard/DCIM/a.jpg")));
}

TEST_F(FileJobs, ATransferThePhoneLeavesIsStopped) {
  fs::create_directories(on_phone("/sdcard/DCIM"));
  write_file(on_phone("/sdcard/DCIM/a.jpg"), "A");
  write_file(d() / "up.txt", "up");
  PhoneTimings t;
  // Short answer and stall limits keep each case under a second.
  t.transfer_answer = 50ms;
  t.transfer_stall = 50ms;
  ctx_->timings = t;
  // Every transfer is held. answer_held picks whether the phone accepts the offer first.
  phone->hold = [](const std::string&, const std::string&) { return true; };
  struct Case {
    Job job;
    bool answered;
    std::string error;
  } cases[] = {
      {down("/sdcard/DCIM/a.jpg"), false, "手机没有响应（手机 App 可能需要更新）"},
      {down("/sdcard/DCIM/a.jpg"), true, "传输长时间没有进展，已停止"},
      {up("D:\\up.txt"), false, "手机没有响应（手机 App 可能需要更新）"},
      {up("D:\\up.txt"), true, "传输长时间没有进展，已停止"},
  };
  for (const auto& c : cases) {
    phone->answer_held = c.answered;
    std::uint64_t q = run(c.job);
    JobEntry en = board->entry(q);
    EXPECT_EQ(en.state, "failed") << c.job.dir << " " << c.answered;
    EXPECT_EQ(en.error, c.error) << c.job.dir << " " << c.answered;
    EXPECT_EQ(en.transfer, std::nullopt);
    // On either timeout the worker cancels the transfer on the phone and clears the entry's id.
    EXPECT_TRUE(phone->log().back().starts_with("cancel phone1 t")) << phone->log().back();
  }
}

TEST_F(FileJobs, ADownloadTakesItsNameOnlyWhole) {
  fs::create_directories(on_phone("/sdcard/DCIM"));
  write_file(on_phone("/sdcard/DCIM/a.jpg"), "JPEG");
  phone->hold = [](const std::string&, const std::string&) { return true; };
  std::uint64_t q = board->add(down("/sdcard/DCIM/a.jpg"), "/sdcard/DCIM/a.jpg");
  std::future<void> worker = start_worker();
  std::string id = phone->wait_held();
  // The file arrives under a hidden name in the destination; the name the
  // user sees is still free, and taken meanwhile by another file.
  std::string partial;
  // The partial file's path is the destination of the last "pull" line, found after " -> ".
  for (const auto& line : phone->log())
    if (line.starts_with("pull ")) partial = line.substr(line.find(" -> ") + 4);
  EXPECT_EQ(fs::path(partial).parent_path(), e());
  EXPECT_TRUE(fs::path(partial).filename().string().starts_with(".kelvornad-")) << partial;
  EXPECT_FALSE(fs::exists(e() / "a.jpg"));
  // a.jpg is taken while the pull is held. After release, the finished file gets "a (1).jpg", so
  // its name is chosen only once the file is whole, and the partial is gone.
  write_file(e() / "a.jpg", "someone else's");
  phone->release(id);
  wait_ended(worker);
  EXPECT_EQ(board->entry(q).state, "done");
  EXPECT_EQ(read_file(e() / "a.jpg"), "someone else's");
  EXPECT_EQ(read_file(e() / "a (1).jpg"), "JPEG");
  EXPECT_FALSE(fs::exists(partial));

  // A cancelled one leaves nothing.
  fs::remove_all(e());
  fs::create_directories(e());
  q = board->add(down("/sdcard/DCIM/a.jpg"), "/sdcard/DCIM/a.jpg");
  worker = start_worker();
  id = phone->wait_held();
  ASSERT_TRUE(board->wait_entry(q, [&](const JobEntry& en) { return en.transfer == id; }));
  // A hidden-prefixed file the job did not make must survive the cancel.
  write_file(e() / ".kelvornad-partial-stand-in", "");  // not the job's: it stays
  for (const auto& line : phone->log())
    if (line.starts_with("pull ")) partial = line.substr(line.find(" -> ") + 4);
  // Writes the partial's path as if some bytes had arrived, so the cancel must remove a real file.
  write_file(partial, "JP");  // what had arrived so far
  board->cancel(q);
  wait_ended(worker);
  EXPECT_EQ(board->entry(q).state, "cancelled");
  std::vector<std::string> left;
  // Exactly one entry is expected, so the unspecified directory order does not matter.
  for (const auto& entry : fs::directory_iterator(e())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".kelvornad-partial-stand-in"});
}

// A download suspended in its transfer when its runtime is destroyed: the
// task's frame goes with the runtime, after the outside pool, and what it
// lets go of on its way out (its partial file's removal, due in its folder's
// place) is handed to nothing that is gone. The sanitizer build reports any
// such touch.
TEST_F(FileJobs, ARuntimeDestroyedWithADownloadSuspendedTouchesNothingGone) {
  fs::create_directories(on_phone("/sdcard/DCIM"));
  write_file(on_phone("/sdcard/DCIM/a.jpg"), "JPEG");
  phone->hold = [](const std::string&, const std::string&) { return true; };
  // Idle threads end at once: then nothing but the pool itself holds what it
  // shares, and a removal handed to a pool that is gone would find it freed.
  rt::OutsideWork::Options quick;
  // A 1 ms idle limit lets outside threads exit at once, leaving only the pool itself holding its
  // shared state.
  quick.idle = 1ms;
  auto own = std::make_unique<rt::Runtime>(2, quick);
  own->start();
  // Routes the partial's removal through the runtime's outside work, the path whose teardown this
  // test checks.
  ctx_->remove_outside = true;
  board->add(down("/sdcard/DCIM/a.jpg"), "/sdcard/DCIM/a.jpg");
  board->set_worker(true);
  // Detached, the task is held only by its runtime.
  net::co_spawn(own->executor(), job_worker(ctx_), net::detached);
  phone->wait_held();
  // Waits until no outside thread remains before destroying the runtime.
  ASSERT_TRUE(wait_until([&] { return own->outside().counts().threads == 0; }));
  own.reset();
  // A use_count of 1 means every coroutine frame that held ctx_ was destroyed along with the
  // runtime.
  EXPECT_EQ(ctx_.use_count(), 1) << "the job's tasks outlived their runtime";
}

// Trailing slashes collapse into one separator. An empty folder acts as the root. A name that
// holds '/' is appended as it is.
TEST(PhoneJoin, Table) {
  struct Case {
    const char* folder;
    const char* name;
    const char* out;
  } cases[] = {
      {"/", "Photos", "/Photos"},       {"/sdcard", "a", "/sdcard/a"}, {"/sdcard///", "a", "/sdcard/a"},
      {"", "a", "/a"},                  {"/sdcard", "x/y", "/sdcard/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_join(c.folder, c.name), c.out) << c.folder;
}

// plain_pieces splits on '/' into non-empty plain names. Any "." or ".." piece, a backslash, a
// leading '/', a drive, an empty piece, a trailing slash or a NUL gives nullopt.
TEST(PhoneNames, PlainPieces) {
  EXPECT_EQ(plain_pieces("a/b c/d.txt"), (std::vector<std::string>{"a", "b c", "d.txt"}));
  const std::string cases[] = {"../x", "a/../../x", "..\\x", "/etc/x", "C:\\x", ".", "a//b", "", "a/", std::string("a\0", 2)};
  for (const std::string& bad : cases) {
    EXPECT_EQ(plain_pieces(bad), std::nullopt) << bad;
  }
}

// Both '/' and '\\' split pieces. When no piece is non-empty, as with "/" or "\\\\", the input
// comes back unchanged.
TEST(JobName, LastNonEmptyPiece) {
  EXPECT_EQ(job_name("C:\\Data\\Photos\\"), "Photos");
  EXPECT_EQ(job_name("/sdcard/DCIM/a.jpg"), "a.jpg");
  EXPECT_EQ(job_name("C:/x/"), "x");
  EXPECT_EQ(job_name("/"), "/");
  EXPECT_EQ(job_name("\\\\"), "\\\\");
}

}  // namespace
}  // namespace zelto::files::testing
