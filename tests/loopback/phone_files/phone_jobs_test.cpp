// The file manager's jobs and phone commands over the real engine, with a
// phone that serves a folder over its session.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/engine/transfer.hpp"
#include "core/phone_files/file_jobs.hpp"
#include "core/phone_files/phone_commands.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"
#include "tests/support/job_board.hpp"
#include "tests/support/peer/phone_server.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

namespace {

// A task without a result, as one the harness can wait for.
net::awaitable<bool> done(net::awaitable<void> task) {
  // Adapts a task that returns nothing into one with a result, which h.run and h.start can wait
  // on.
  co_await std::move(task);
  co_return true;
}

// Polls every 10 ms. ok is checked before the deadline, so a condition already true returns true
// at once even with a zero limit, and false means the limit ran out.
bool jobs_wait_until(const std::function<bool()>& ok, Millis limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A phone connected to the engine and serving `root` on a thread of its own.
struct ServingPhone {
  ServingPhone(ScriptedPeer& peer, PhoneServerOptions options) : server(peer, std::move(options)) {}
  // Stopping in the destructor joins the serving thread before server, which the thread uses, is
  // destroyed.
  ~ServingPhone() { stop_serving(); }
  void start() {
    thread = std::thread([this] { server.serve(stop); });
  }
  void stop_serving() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Whether a line starting with `prefix` is logged within the limit.
  bool logged(const std::string& prefix, Millis limit = 5000ms) {
    return jobs_wait_until([&] {
      // The log is scanned again on every poll, so a line written after the first check still
      // counts.
      for (const auto& l : server.log()) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    }, limit);
  }

  PhoneServer server;
  std::atomic<bool> stop{false};
  std::thread thread;
};

class PhoneJobs : public TransferTest {
 protected:
  PhoneJobs() {
    fs::create_directories(phone_root() / "sdcard" / "Download");
    allow_browse();
  }

  fs::path phone_root() const { return files.path() / "phone"; }
  // Drops the leading '/', so "/sdcard/x" maps to phone_root()/sdcard/x. Every phone path given
  // must start with '/'.
  fs::path on_phone(const std::string& p) const { return phone_root() / p.substr(1); }

  // page is how many entries each listing page holds. The delay path is held for 30 s. The ops in
  // unanswered get no reply at all.
  ServingPhone& serve(ScriptedPeer& peer, std::size_t page = 500, std::optional<std::string> delay = {},
                      std::set<std::string> unanswered = {}) {
    PhoneServerOptions o;
    o.root = phone_root();
    o.page = page;
    o.delay_path = std::move(delay);
    o.delay = 30s;
    o.unanswered = std::move(unanswered);
    // unique_ptr keeps each ServingPhone at a fixed address as more are added, because the
    // returned reference and the running thread point into it.
    servers.push_back(std::make_unique<ServingPhone>(peer, o));
    return *servers.back();
  }

  // Gathers what job_worker needs: the board as host, the phone engine, the board's running flag,
  // the PC disk and the fixture's timings. Tests change timings before calling run_job or h.start.
  std::shared_ptr<files::JobContext> context() {
    auto ctx = std::make_shared<files::JobContext>();
    ctx->host = board;
    ctx->engine = engine;
    ctx->running = board->running;
    ctx->disk = h.engine->pcfs_host.with([](auto& host) { return host->disk(); });
    ctx->timings = timings;
    return ctx;
  }
  // Every entry of a host folder, by name.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    // Entries at every depth, relative to the folder and sorted, so whole trees compare as one
    // list.
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Nothing of this PC's requests or pulls waits any more.
  bool engine_tables_empty() {
    // All three engine tables must be empty together before the time limit ends.
    return jobs_wait_until([&] {
      return h.engine->fs_waiters.with([](auto& w) { return w.empty(); }) &&
             h.engine->pending_pulls.with([](auto& p) { return p.empty(); }) &&
             h.engine->transfer_waiters.with([](auto& w) { return w.empty(); });
    });
  }
  std::uint64_t run_job(const files::Job& job) {
    // The job is queued under its first path. h.run then waits up to 20 s for the worker's task to
    // end.
    std::uint64_t q = board->add(job, job.paths.at(0));
    h.run(done(files::job_worker(context())), 20s);
    return q;
  }

  files::PhoneTimings timings;
  std::shared_ptr<files::PhoneEngine> engine = files::engine_phone_access(h.engine);
  std::shared_ptr<Board> board = std::make_shared<Board>(engine);
  std::vector<std::unique_ptr<ServingPhone>> servers;
};

TEST_F(PhoneJobs, AFolderGoesUpAndComesBack) {
  ScriptedPeer& p = connect();
  // A page size of 2 forces the later walk of the album to come back over several pages.
  ServingPhone& phone = serve(p, 2);
  phone.start();
  fs::create_directories(drive.path() / "album" / "sub");
  write_file(drive.path() / "album" / "a.jpg", std::string(300000, 'a'));
  write_file(drive.path() / "album" / "sub" / "b.txt", "bbb");
  write_file(drive.path() / "album" / "sub" / "c.txt", "");

  std::uint64_t up = run_job({"up", p.identity().id, {"D:\\album"}, "/sdcard/Download", false});
  files::JobEntry e = board->entry(up);
  EXPECT_EQ(e.state, "done") << e.error.value_or("");
  // 300,000 + 3 + 0 bytes over three files, including the empty c.txt.
  EXPECT_EQ(e.total, 300003u);
  EXPECT_EQ(e.files, 3u);
  EXPECT_EQ(e.files_done, 3u);
  EXPECT_EQ(e.bytes_done, 300003u);
  EXPECT_EQ(read_file(on_phone("/sdcard/Download/album/a.jpg")), std::string(300000, 'a'));
  EXPECT_EQ(read_file(on_phone("/sdcard/Download/album/sub/b.txt")), "bbb");
  EXPECT_TRUE(fs::exists(on_phone("/sdcard/Download/album/sub/c.txt")));
  // Job transfers are the engine's quiet ones.
  for (const auto& id : board->job_ctl()) {
    EXPECT_TRUE(h.engine->started_transfers.with([&](auto& s) { return s.count(id) > 0; })) << id;
  }
  EXPECT_EQ(board->job_ctl().size(), 3u);

  // Down again, beside the original: a free name, and the walk's pages joined.
  // The copies keep the phone's times, which the phone gives with each pull.
  test::set_mtime_ms(on_phone("/sdcard/Download/album/sub/b.txt"), 1000000000123);
  // album already exists in D:\, so the download lands beside it as "album (1)".
  std::uint64_t down = run_job({"down", p.identity().id, {"/sdcard/Download/album"}, "D:\\", false});
  e = board->entry(down);
  EXPECT_EQ(e.state, "done") << e.error.value_or("");
  EXPECT_EQ(e.files, 3u);
  EXPECT_EQ(e.total, 300003u);
  EXPECT_EQ(read_file(drive.path() / "album (1)" / "a.jpg"), std::string(300000, 'a'));
  EXPECT_EQ(read_file(drive.path() / "album (1)" / "sub" / "b.txt"), "bbb");
  EXPECT_EQ(test::mtime_ms(drive.path() / "album (1)" / "sub" / "b.txt"), 1000000000123u);
  EXPECT_TRUE(phone.logged("fs walk /sdcard/Download/album"));
}

TEST_F(PhoneJobs, MovesRemoveTheirSourceOnBothSides) {
  ScriptedPeer& p = connect();
  ServingPhone& phone = serve(p);
  phone.start();
  write_file(drive.path() / "m.txt", "move me");
  // The last field set to true makes this a move, so the PC copy must be gone once the job is
  // done.
  std::uint64_t up = run_job({"up", p.identity().id, {"D:\\m.txt"}, "/sdcard/Download", true});
  EXPECT_EQ(board->entry(up).state, "done") << board->entry(up).error.value_or("");
  EXPECT_FALSE(fs::exists(drive.path() / "m.txt"));
  // The phone writes what it received on its own thread, after the job is done here.
  EXPECT_TRUE(jobs_wait_until([&] {
    std::error_code ec;
    return fs::file_size(on_phone("/sdcard/Download/m.txt"), ec) == 7 && !ec;
  }, 30000ms));
  EXPECT_EQ(read_file(on_phone("/sdcard/Download/m.txt")), "move me");

  // Moving back down removes the phone's copy as well.
  std::uint64_t down = run_job({"down", p.identity().id, {"/sdcard/Download/m.txt"}, "D:\\", true});
  EXPECT_EQ(board->entry(down).state, "done") << board->entry(down).error.value_or("");
  EXPECT_EQ(read_file(drive.path() / "m.txt"), "move me");
  EXPECT_FALSE(fs::exists(on_phone("/sdcard/Download/m.txt")));
}

TEST_F(PhoneJobs, AHostileWalkCreatesNothingOutsideTheTarget) {
  ScriptedPeer& p = connect();
  ServingPhone& phone = serve(p);
  fs::create_directories(on_phone("/sdcard/evil"));
  // The walk reply lists a directory "../up", a plain file and a file whose path climbs above the
  // target. Other ops return nullopt and are left to the normal server.
  phone.server.script = [](const std::string& op, const json::Value&) -> std::optional<PhoneReply> {
    if (op != "walk") return std::nullopt;
    json::Value entries = json::Value::array({{{"p", "../up"}, {"d", true}, {"s", 0}},
                                              {{"p", "ok.txt"}, {"d", false}, {"s", 1}},
                                              {{"p", "a/../../../x.txt"}, {"d", false}, {"s", 1}}});
    std::string text = entries.dump();
    return PhoneReply{json::Value::object(), std::vector<std::uint8_t>(text.begin(), text.end())};
  };
  phone.start();
  write_file(on_phone("/sdcard/evil/ok.txt"), "1");
  fs::create_directories(drive.path() / "dest");
  std::uint64_t q = run_job({"down", p.identity().id, {"/sdcard/evil"}, "D:\\dest", false});
  EXPECT_EQ(board->entry(q).state, "failed");
  // The job fails on the climbing path and names it in its error.
  EXPECT_EQ(board->entry(q).error, "a/../../../x.txt：路径无效");
  std::vector<std::string> made;
  for (auto it = fs::recursive_directory_iterator(drive.path()); it != fs::recursive_directory_iterator(); ++it) {
    made.push_back(fs::relative(it->path(), drive.path()).string());
  }
  std::sort(made.begin(), made.end());
  // Only the target folder, its subfolder and the plain file exist. Neither "../up" nor x.txt was
  // created anywhere under the drive.
  EXPECT_EQ(made, (std::vector<std::string>{"dest", "dest/evil", "dest/evil/ok.txt"}));
}

TEST_F(PhoneJobs, CancellingAnUploadTellsOnlyItsPhone) {
  ScriptedPeer& a = connect("Phone A");
  ScriptedPeer& b = connect("Phone B");
  // Phone A holds held.bin for 30 s, so the upload stays in flight until it is cancelled.
  ServingPhone& phone_a = serve(a, 500, std::string("/sdcard/Download/held.bin"));
  ServingPhone& phone_b = serve(b);
  phone_a.start();
  phone_b.start();
  write_file(drive.path() / "held.bin", std::string(1000, 'h'));

  std::uint64_t q = board->add({"up", a.identity().id, {"D:\\held.bin"}, "/sdcard/Download", false}, "D:\\held.bin");
  std::future<bool> worker = h.start(done(files::job_worker(context())));
  ASSERT_TRUE(phone_a.logged("offer "));
  std::string transfer;
  // The lambda stores the transfer id as it polls, so after the wait transfer holds the id the
  // cancel must name.
  ASSERT_TRUE(jobs_wait_until([&] { return !(transfer = board->entry(q).transfer.value_or("")).empty(); }));
  board->cancel(q);
  // The worker must finish within 5 s after the cancel instead of waiting out the 30 s hold.
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  worker.get();
  EXPECT_EQ(board->entry(q).state, "cancelled");
  EXPECT_TRUE(phone_a.logged("cancel " + transfer));
  EXPECT_EQ(board->entry(q).files_done, 0u);
  // The offer is gone: a late accept starts no stream.
  EXPECT_FALSE(h.engine->outgoing_offers.with([&](auto& o) { return o.count(transfer) > 0; }));
  EXPECT_TRUE(h.engine->cancelled_transfers.with([&](auto& c) { return c.count(transfer) > 0; }));
  phone_b.stop_serving();
  // Phone B is stopped first so its log is complete. None of its lines may be a cancel.
  for (const auto& line : phone_b.server.log()) EXPECT_FALSE(line.starts_with("cancel")) << line;
  EXPECT_FALSE(fs::exists(on_phone("/sdcard/Download/held.bin")));
}

TEST_F(PhoneJobs, APhoneThatAlwaysHasMoreEndsWithAnError) {
  ScriptedPeer& p = connect();
  ServingPhone& phone = serve(p);
  // /sdcard holds the folder "endless", whose every page says more follows.
  std::atomic<int> pages{0};
  phone.server.script = [&](const std::string& op, const json::Value& request) -> std::optional<PhoneReply> {
    if (op != "list" && op != "walk") return std::nullopt;
    ++pages;
    json::Value header = json::Value::object();
    json::Value page = json::Value::array();
    // /sdcard lists the single folder endless. Every other page holds 50 entries and a next offset
    // 50 further on, so the listing never ends.
    if (request["path"] == "/sdcard") {
      page.push_back({{"n", "endless"}, {"d", true}, {"s", 0}});
    } else {
      const std::uint64_t offset = request["offset"];
      for (std::uint64_t i = 0; i < 50; ++i) {
        std::string n = "f" + std::to_string(offset + i);
        page.push_back(op == "list" ? json::Value{{"n", n}, {"d", false}, {"s", 1}}
                                    : json::Value{{"p", n}, {"d", false}, {"s", 1}});
      }
      header["next"] = offset + 50;
    }
    std::string text = page.dump();
    return PhoneReply{header, std::vector<std::uint8_t>(text.begin(), text.end())};
  };
  phone.start();
  // With these limits the list stops after exactly 20 page requests.
  timings.listing = {20, 100000, std::size_t(64) << 20};
  const std::string id = p.identity().id;

  auto list = h.start(files::phone_list(engine, timings, id, "/sdcard/endless"));
  EXPECT_EQ(error_of(list, 20000ms), "手机返回的列表过长，已停止读取");
  EXPECT_EQ(pages.load(), 20);

  // The folder going down: its walk ends the same way, at the entries' limit.
  pages = 0;
  // The walk now ends at 300 entries. Six pages bring exactly 300 entries and the seventh makes it
  // 350, so seven walk pages follow the one listing of /sdcard.
  timings.listing = {1000, 300, std::size_t(64) << 20};
  std::uint64_t q = run_job({"down", id, {"/sdcard/endless"}, "D:\\", false});
  EXPECT_EQ(board->entry(q).state, "failed");
  EXPECT_EQ(board->entry(q).error, "手机返回的列表过长，已停止读取");
  EXPECT_EQ(pages.load(), 1 + 7);  // the parent's listing, then the walk until a page passes 300 entries
  // The failed walk left nothing on the drive.
  EXPECT_TRUE(names_in(drive.path()).empty());
}

TEST_F(PhoneJobs, ADownloadThePhoneNeverSendsEndsAndLeavesNoFile) {
  ScriptedPeer& p = connect();
  // The phone answers the pull of held.bin and then sends nothing for 30 s.
  ServingPhone& phone = serve(p, 500, std::string("/sdcard/Download/held.bin"));
  write_file(on_phone("/sdcard/Download/held.bin"), std::string(1000, 'h'));
  phone.start();
  // Both limits are short, so the stall is noticed after about 300 ms instead of after the phone's
  // 30 s silence.
  timings.transfer_answer = 300ms;
  timings.transfer_stall = 300ms;
  const std::string id = p.identity().id;

  std::uint64_t q = run_job({"down", id, {"/sdcard/Download/held.bin"}, "D:\\", false});
  files::JobEntry e = board->entry(q);
  EXPECT_EQ(e.state, "failed");
  EXPECT_EQ(e.error, "传输长时间没有进展，已停止");
  EXPECT_TRUE(phone.logged("cancel "));
  EXPECT_TRUE(names_in(drive.path()).empty());
  EXPECT_TRUE(engine_tables_empty());
}

TEST_F(PhoneJobs, AnUnansweredPullEndsAndLeavesNoFile) {
  ScriptedPeer& p = connect();
  // The phone never replies to pull, which tests the limit on the answer instead of the one on
  // stalled transfers.
  ServingPhone& phone = serve(p, 500, std::nullopt, {"pull"});
  write_file(on_phone("/sdcard/Download/a.txt"), "a");
  phone.start();
  timings.transfer_answer = 300ms;
  std::uint64_t q = run_job({"down", p.identity().id, {"/sdcard/Download/a.txt"}, "D:\\", false});
  EXPECT_EQ(board->entry(q).state, "failed");
  EXPECT_EQ(board->entry(q).error, "手机没有响应（手机 App 可能需要更新）");
  EXPECT_TRUE(phone.logged("cancel "));
  EXPECT_TRUE(names_in(drive.path()).empty());
  EXPECT_TRUE(engine_tables_empty());
}

TEST_F(PhoneJobs, ACancelledDownloadLeavesNoFileAndFreesTheWorker) {
  ScriptedPeer& p = connect();
  // held.bin inside the album is delayed. next.txt is queued as a second job, to show the worker
  // carries on after a cancel.
  ServingPhone& phone = serve(p, 500, std::string("/sdcard/Download/album/held.bin"));
  fs::create_directories(on_phone("/sdcard/Download/album"));
  write_file(on_phone("/sdcard/Download/album/a.txt"), "a");
  write_file(on_phone("/sdcard/Download/album/held.bin"), std::string(5000, 'h'));
  write_file(on_phone("/sdcard/Download/next.txt"), "next");
  phone.start();
  const std::string id = p.identity().id;
  std::uint64_t q = board->add({"down", id, {"/sdcard/Download/album"}, "D:\\", false}, "/sdcard/Download/album");
  std::uint64_t next = board->add({"down", id, {"/sdcard/Download/next.txt"}, "D:\\", false}, "/sdcard/Download/next.txt");
  std::future<bool> worker = h.start(done(files::job_worker(context())));
  ASSERT_TRUE(phone.logged("pull /sdcard/Download/album/held.bin"));
  // The held file was answered: its partial file exists in the album.
  ASSERT_TRUE(jobs_wait_until([&] { return names_in(drive.path()).size() == 3; })) << names_in(drive.path()).size();
  board->cancel(q);
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  worker.get();
  EXPECT_EQ(board->entry(q).state, "cancelled");
  // The worker was freed by the cancel and went on to finish the next queued job.
  EXPECT_EQ(board->entry(next).state, "done") << board->entry(next).error.value_or("");
  // What had come whole stays; nothing of the held file does.
  EXPECT_EQ(names_in(drive.path()), (std::vector<std::string>{"album", "album/a.txt", "next.txt"}));
  EXPECT_TRUE(engine_tables_empty());
}

TEST_F(PhoneJobs, PhoneCommandsOverTheEngine) {
  ScriptedPeer& p = connect();
  // A page size of 2 splits the five DCIM files into pages of 2, 2 and 1.
  ServingPhone& phone = serve(p, 2);
  phone.start();
  fs::create_directories(on_phone("/sdcard/DCIM"));
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) write_file(on_phone(std::string("/sdcard/DCIM/") + n), n);
  const std::string id = p.identity().id;
  files::PhoneTimings t;

  json::Value list = h.run(files::phone_list(engine, t, id, "/sdcard/DCIM"), 10s);
  ASSERT_EQ(list["entries"].size(), 5u);  // three pages
  EXPECT_EQ(list["entries"][4]["n"], "e.jpg");
  EXPECT_EQ(list["path"], "/sdcard/DCIM");

  json::Value roots = h.run(files::phone_fs(engine, t, id, "roots", json::Value::object()), 10s);
  EXPECT_EQ(roots["home"], "/sdcard");
  EXPECT_EQ(roots["ok"], true);
  EXPECT_EQ(roots["t"], "fs.res");
  auto exists = h.start(files::phone_fs(engine, t, id, "mkdir", json::Value{{"path", "/sdcard/DCIM"}}));
  // mkdir on a folder that exists fails with the engine's error text and does not succeed quietly.
  EXPECT_EQ(error_of(exists), "已存在同名文件或文件夹");

  std::string thumb = h.run(files::phone_thumb(engine, t, id, "/sdcard/DCIM/a.jpg", 96), 10s);
  // The thumbnail comes back as a JPEG data URL.
  EXPECT_TRUE(thumb.starts_with("data:image/jpeg;base64,/9j/")) << thumb.substr(0, 40);

  std::vector<std::string> opened;
  // phone_open fetches the file under the given host folder and reports the local path through the
  // callback, once.
  h.run(done(files::phone_open(engine, files.path() / "Kelvornad", id, "/sdcard/DCIM/c.jpg",
                               [&](const std::string& path) { opened.push_back(path); })),
        10s);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(read_file(opened[0]), "c.jpg");

  auto staged = std::make_shared<files::Staged>();
  files::DriveMap drives = files::DriveMap::empty();
  drives.map('S', files.path().string());
  std::vector<std::string> paths = h.run(
      files::stage_phone(engine, staged, files.path() / "out", drives, id, {{"/sdcard/DCIM/d.jpg", 5, 1}}), 10s);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with("S:\\out\\")) << paths[0];

  phone.stop_serving();
  p.close();
  // The test waits until the engine has seen the disconnect, so the next call fails with the
  // not-connected error and does not wait for a reply.
  h.wait_event<ev::PeerDisconnected>();
  auto offline = h.start(done(files::phone_open(engine, files.path() / "Kelvornad", id, "/sdcard/DCIM/c.jpg",
                                                [&](const std::string& path) { opened.push_back(path); })));
  EXPECT_EQ(error_of(offline), "手机未连接");
  // The failed open never called the callback.
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
