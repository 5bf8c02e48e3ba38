// A paired phone browsing this PC: the setting that gates it, the PC
// file-system service answered on the outside pool, and pulls of PC files
// streamed back (regular files only, cancellable by the phone that pulls).
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/fs_requests.hpp"
#include "core/files/pcfs_listing.hpp"
#include "core/util/unix_time.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

namespace {

class BrowseTest : public TransferTest {
 protected:
  BrowseTest() : phone(connect()) {}

  WireMessage ask(ScriptedPeer& p, json::Value request) {
    request["t"] = "fs";
    const std::string rid = request["rid"];
    p.send(std::move(request));
    return p.wait_for([&](const WireMessage& m) { return proto::message_kind(m) == "fs.res" && m.header["rid"] == rid; },
                      "fs.res " + rid);
  }
  WireMessage ask(json::Value request) { return ask(phone, std::move(request)); }

  // The pull's answer, then the chunks and the end under its rid.
  struct Pulled {
    WireMessage answer;
    crypto::Bytes content;
    std::string sha256;
  };
  Pulled pull(const std::string& rid, const std::string& path) {
    Pulled out;
    out.answer = ask(json::Value{{"rid", rid}, {"op", "pull"}, {"path", path}});
    if (out.answer.header["ok"] != true) return out;
    for (;;) {
      WireMessage m = phone.wait_for([&](const WireMessage& x) { return x.header.value("id", "") == rid; }, rid);
      if (proto::message_kind(m) == "end") {
        out.sha256 = m.header["sha256"];
        return out;
      }
      out.content.insert(out.content.end(), m.payload.begin(), m.payload.end());
    }
  }

  ScriptedPeer& phone;
};

const char* const BROWSE_OFF = "这台电脑没有开启「允许已配对设备浏览文件」，请在电脑上的 Kelvornad 设置里打开";

}  // namespace

TEST_F(BrowseTest, GateRefusesEveryOpThenListAndPullSucceed) {
  write_file(drive.path() / "b.txt", "bee");
  write_file(drive.path() / "A.txt", "ay");
  fs::create_directory(drive.path() / "sub");
  const std::string ops[] = {"roots", "list", "walk",  "stat", "mkdir", "create",   "rename",
                             "delete", "copy", "move", "thumb", "setmtime", "pull", "bogus"};
  for (const auto& op : ops) {
    WireMessage res = ask(json::Value{{"rid", "r-" + op}, {"op", op}, {"path", "D:\\b.txt"}, {"to", "D:\\c.txt"},
                                      {"dir", "D:\\sub"}, {"paths", json::Value::array({"D:\\b.txt"})}, {"m", 1}});
    EXPECT_EQ(res.header, (json::Value{{"t", "fs.res"}, {"rid", "r-" + op}, {"ok", false}, {"error", BROWSE_OFF}})) << op;
  }
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(drive.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"A.txt", "b.txt", "sub"}));  // nothing changed

  allow_browse();
  WireMessage list = ask(json::Value{{"rid", "7"}, {"op", "list"}, {"path", "D:/"}});
  EXPECT_EQ(list.header, (json::Value{{"t", "fs.res"}, {"rid", "7"}, {"ok", true}}));  // no "next"
  json::Value entries = json::parse(std::string(list.payload.begin(), list.payload.end()));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["n"], "A.txt");  // byte order: upper case first
  EXPECT_EQ(entries[1]["n"], "b.txt");
  EXPECT_EQ(entries[1]["s"], 3);
  EXPECT_EQ(entries[2]["n"], "sub");
  EXPECT_EQ(entries[2]["d"], true);

  std::string big(700000, 'z');
  write_file(drive.path() / "sub" / "big.bin", big);
  struct stat st;
  ASSERT_EQ(::stat((drive.path() / "sub" / "big.bin").c_str(), &st), 0);
  Pulled p = pull("p1", "D:\\sub\\big.bin");
  EXPECT_EQ(p.answer.header, (json::Value{{"t", "fs.res"}, {"rid", "p1"}, {"ok", true}, {"size", 700000},
                                          {"name", "big.bin"}, {"m", unix_millis(st.st_mtim)}}));
  EXPECT_EQ(p.content, crypto::Bytes(big.begin(), big.end()));
  EXPECT_EQ(p.sha256, crypto::sha256_hex(crypto::as_bytes(big)));
  auto done = h.wait_event<ev::FileDone>();
  EXPECT_EQ(done.id, "p1");
  EXPECT_FALSE(done.incoming);
  EXPECT_TRUE(h.engine->started_transfers.with([](auto& s) { return s.count("p1") > 0; }));
  EXPECT_TRUE(h.engine->active_pulls.with([](auto& a) { return a.empty(); }));
}

TEST_F(BrowseTest, PullRefusals) {
  allow_browse();
  fs::create_directory(drive.path() / "folder");
  ASSERT_EQ(::mkfifo((drive.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", drive.path() / "zero");
  struct Case {
    json::Value path;
    std::string error;
  } cases[] = {
      {nullptr, "路径无效"},  // no path at all
      {"", "路径无效"},
      {"C:relative", "路径必须是绝对路径"},
      {"//server/share/x", "不支持网络路径"},
      {"D:\\a\\..\\b", "路径无效"},
      {"D:\\NUL", "路径无效"},
      {"D:\\folder", "不能读取文件夹"},
      {"D:\\missing.txt", "找不到这个位置"},
      {"Q:\\x.txt", "找不到这个位置"},  // a drive that is not mapped
      {"D:\\fifo", "没有权限"},        // never opened for reading, never blocks
      {"D:\\zero", "没有权限"},        // a device behind a link
  };
  for (const auto& c : cases) {
    json::Value req{{"rid", "r"}, {"op", "pull"}};
    if (!c.path.is_null()) req["path"] = c.path;
    WireMessage res = ask(req);
    EXPECT_EQ(res.header, (json::Value{{"t", "fs.res"}, {"rid", "r"}, {"ok", false}, {"error", c.error}})) << c.path;
  }
  sync(phone);
  for (const auto& m : phone.received()) EXPECT_NE(proto::message_kind(m), "chunk");
  h.expect_no_event(100ms);
}

TEST_F(BrowseTest, PhoneCancelsItsPull) {
  allow_browse();
  write_file(drive.path() / "big.bin", std::string(40 << 20, 'c'));
  WireMessage res = ask(json::Value{{"rid", "c1"}, {"op", "pull"}, {"path", "D:\\big.bin"}});
  ASSERT_EQ(res.header["ok"], true);
  phone.expect("chunk");
  phone.send(json::Value{{"t", "file.cancel"}, {"id", "c1"}});
  // The stream stops before its next chunk and says so.
  phone.wait_for([](const WireMessage& m) { return proto::message_kind(m) == "file.cancel"; }, "file.cancel", 20s);
  auto failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, "c1");
  EXPECT_EQ(failed.reason, "已取消");
  sync(phone);
  EXPECT_TRUE(h.engine->active_pulls.with([](auto& a) { return a.empty(); }));
  EXPECT_TRUE(h.engine->cancelled_transfers.with([](auto& c) { return c.empty(); }));
}

TEST_F(BrowseTest, AnotherPeerCannotCancelAPull) {
  allow_browse();
  ScriptedPeer& other = connect("Other");
  std::string content(40 << 20, 'd');
  write_file(drive.path() / "big.bin", content);
  phone.send(json::Value{{"t", "fs"}, {"rid", "c2"}, {"op", "pull"}, {"path", "D:\\big.bin"}});
  // The phone reads nothing yet, so the stream waits for room in the queue.
  other.send(json::Value{{"t", "file.cancel"}, {"id", "c2"}});
  sync(other);
  crypto::Sha256 hash;
  std::uint64_t got = 0;
  for (;;) {
    WireMessage m = phone.wait_for([](const WireMessage& x) { return x.header.value("id", x.header.value("rid", "")) == "c2"; },
                                   "c2", 20s);
    const std::string kind = proto::message_kind(m);
    ASSERT_NE(kind, "file.cancel");
    if (kind == "end") {
      EXPECT_EQ(m.header["sha256"], crypto::sha256_hex(crypto::as_bytes(content)));
      break;
    }
    if (kind == "chunk") {
      hash.update(m.payload);
      got += m.payload.size();
    }
  }
  EXPECT_EQ(got, content.size());
  EXPECT_EQ(hash.finish_hex(), crypto::sha256_hex(crypto::as_bytes(content)));
  EXPECT_EQ(h.wait_event<ev::FileDone>().id, "c2");
}

TEST_F(BrowseTest, SessionEndStopsAPullStream) {
  allow_browse();
  write_file(drive.path() / "big.bin", std::string(40 << 20, 'e'));
  ask(json::Value{{"rid", "s1"}, {"op", "pull"}, {"path", "D:\\big.bin"}});
  phone.expect("chunk");
  phone.close();
  auto failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, "s1");
  EXPECT_EQ(failed.reason, "连接断开");
  for (int i = 0; i < 100 && !h.engine->active_pulls.with([](auto& a) { return a.empty(); }); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(h.engine->active_pulls.with([](auto& a) { return a.empty(); }));
}

TEST_F(BrowseTest, OtherOpsGoThroughTheFileSystemService) {
  allow_browse();
  EXPECT_EQ(ask(json::Value{{"rid", "1"}, {"op", "mkdir"}, {"path", "D:\\new\\deep"}}).header["ok"], true);
  EXPECT_TRUE(fs::is_directory(drive.path() / "new" / "deep"));
  WireMessage stat = ask(json::Value{{"rid", "2"}, {"op", "stat"}, {"path", "D:\\new"}});
  EXPECT_EQ(stat.header["e"]["n"], "new");
  EXPECT_EQ(stat.header["e"]["d"], true);
  struct Case {
    json::Value request;
    std::string error;
  } cases[] = {
      {json::Value{{"rid", "3"}, {"op", "list"}, {"path", "D:\\missing"}}, "找不到这个位置"},
      {json::Value{{"rid", "4"}, {"op", "Copy"}}, "不支持的操作：Copy"},
      {json::Value{{"rid", "5"}, {"op", "thumb"}, {"path", "D:\\new"}}, "没有预览"},
      {json::Value{{"rid", "6"}, {"op", "list"}}, "缺少参数 path"},
  };
  for (const auto& c : cases) {
    WireMessage res = ask(c.request);
    EXPECT_EQ(res.header, (json::Value{{"t", "fs.res"}, {"rid", c.request["rid"]}, {"ok", false}, {"error", c.error}}));
  }
}

namespace {

// A host whose places wait for the test's word, or fail unexpectedly.
class ScriptedHost : public files::PlainHost {
 public:
  using PlainHost::PlainHost;
  nlohmann::json places() const override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return released_; });
    if (fail_) throw std::runtime_error("unexpected");
    return PlainHost::places();
  }
  void release(bool fail) const {
    std::lock_guard lock(m_);
    released_ = true;
    fail_ = fail;
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable bool released_ = false;
  mutable bool fail_ = false;
};

}  // namespace

TEST_F(BrowseTest, SlowRequestsDoNotHoldUpTheSession) {
  allow_browse();
  for (bool fail : {false, true}) {
    auto host = std::make_shared<ScriptedHost>(current_pcfs_host(*h.engine)->disk());
    set_pcfs_host(*h.engine, host);
    phone.send(json::Value{{"t", "fs"}, {"rid", "slow"}, {"op", "roots"}});
    // Answered on the outside pool: the session goes on meanwhile.
    phone.send(json::Value{{"t", "fs"}, {"rid", "fast"}, {"op", "stat"}, {"path", "D:\\"}});
    EXPECT_EQ(phone.wait_for("fs.res").header["rid"], "fast");
    sync(phone);
    host->release(fail);
    WireMessage res = phone.wait_for("fs.res");
    EXPECT_EQ(res.header["rid"], "slow");
    if (fail) {
      EXPECT_EQ(res.header, (json::Value{{"t", "fs.res"}, {"rid", "slow"}, {"ok", false}, {"error", "电脑端出错"}}));
    } else {
      EXPECT_EQ(res.header["ok"], true);
      EXPECT_EQ(res.header["volumes"][1]["path"], "D:\\");
    }
  }
}

// File-system requests run on a pool of their own: however many of them are
// slow, files keep arriving on every session.
TEST_F(BrowseTest, SlowRequestsDoNotDelayFilesOfAnotherSession) {
  allow_browse();
  auto host = std::make_shared<ScriptedHost>(current_pcfs_host(*h.engine)->disk());
  set_pcfs_host(*h.engine, host);
  struct Release {
    ScriptedHost& host;
    ~Release() { host.release(false); }
  } release{*host};
  // More slow requests than either pool has threads.
  for (int i = 0; i < 10; ++i) phone.send(json::Value{{"t", "fs"}, {"rid", "slow" + std::to_string(i)}, {"op", "roots"}});
  sync(phone);

  ScriptedPeer& other = connect("Other");
  SendResult r = send_file(other, "a.bin", crypto::as_bytes(std::string(3 * 262144, 'x')));
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(h.wait_event<ev::FileDone>().id, r.id);
  EXPECT_EQ(fs::file_size(inbox() / "a.bin"), 3u * 262144);
}

namespace {

// A shared folder (D:\nas) that stops answering: every file-system call under
// it waits at the gate until the test opens it.
class SilentShareTest : public TransferTest {
 protected:
  SilentShareTest() : TransferTest([](EngineOptions& o) { o.timings.folder_answer = Millis(300); }) {
    fs::create_directories(drive.path() / "nas");
    fs::create_directories(drive.path() / "ok");
    files::FaultHook hold = [gate = gate, nas = (drive.path() / "nas").string()](files::FsCall, const std::string& path) {
      if (path.starts_with(nas)) gate->wait();
      return 0;
    };
    files::Disk disk(current_pcfs_host(*h.engine)->disk().drives(), hold);
    disk.set_places(files::FolderPlaces({{(drive.path() / "nas").string(), "共享"}}, [] {
      return std::vector<std::string>{"/"};
    }));
    set_pcfs_host(*h.engine, std::make_shared<files::PlainHost>(disk));
    allow_browse();
  }
  ~SilentShareTest() override { gate->open(); }

  struct Gate {
    void wait() {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    }
    void open() {
      std::lock_guard lock(m);
      open_ = true;
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool open_ = false;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ScriptedPeer& phone = connect();
};

}  // namespace

// The phone's requests wait on the outside pool, each in the share of the
// folder it names and in the phone's own share of it: a folder that does not
// answer holds only the requests for it (those beyond the phone's share are
// answered at once), the phone's requests and uploads elsewhere go on, an
// upload into it is refused once the folder has had its time, however many
// requests the phone left there, and the held requests are answered when it
// answers again.
TEST_F(SilentShareTest, AFolderThatDoesNotAnswerHoldsOnlyTheRequestsForIt) {
  const rt::OutsideWork::Options& pool = h.runtime.outside().options();
  const int share = static_cast<int>(pool.device_per_place + pool.device_waiting_per_place);
  const std::string busy = "这台设备同时请求的操作太多，请稍后再试";

  // An upload into the silent folder is refused once it has had its time (its
  // look at the folder stays, in the folder's share).
  SendPlan into_nas;
  into_nas.dir = "D:\\nas";
  SendResult late = send_file(phone, "late.bin", crypto::as_bytes("late"), into_nas);
  EXPECT_FALSE(late.accepted);
  EXPECT_EQ(late.answer.header["error"], "无法写入：「共享」没有响应");
  // This PC's user is told of it too, as a received file that failed.
  ev::FileFailed failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, late.id);
  EXPECT_EQ(failed.name, "late.bin");
  EXPECT_EQ(failed.reason, "无法写入：「共享」没有响应");
  EXPECT_TRUE(failed.incoming);

  // Requests for it fill the phone's share; the two beyond are refused at once.
  const int taken = share;
  for (int i = 0; i < taken + 2; ++i)
    phone.send(json::Value{{"t", "fs"}, {"rid", "nas" + std::to_string(i)}, {"op", "list"}, {"path", "D:\\nas"}});
  std::set<std::string> refused;
  for (int i = 0; i < 2; ++i) {
    WireMessage res = phone.wait_for("fs.res");
    EXPECT_EQ(res.header["ok"], false);
    EXPECT_EQ(res.header["error"], busy);
    refused.insert(res.header["rid"].get<std::string>());
  }
  EXPECT_EQ(refused, (std::set<std::string>{"nas" + std::to_string(taken), "nas" + std::to_string(taken + 1)}));
  // The phone's requests leave the folder's place room for the program's own
  // look at it: an upload still gets the folder's time.
  SendResult crowded = send_file(phone, "crowded.bin", crypto::as_bytes("c"), into_nas);
  EXPECT_FALSE(crowded.accepted);
  EXPECT_EQ(crowded.answer.header["error"], "无法写入：「共享」没有响应");

  // Another folder answers meanwhile, and takes an upload.
  phone.send(json::Value{{"t", "fs"}, {"rid", "ok"}, {"op", "list"}, {"path", "D:\\ok"}});
  WireMessage list = phone.wait_for("fs.res");
  EXPECT_EQ(list.header["rid"], "ok");
  EXPECT_EQ(list.header["ok"], true);
  SendPlan into_ok;
  into_ok.dir = "D:\\ok";
  SendResult up = send_file(phone, "up.bin", crypto::as_bytes("uploaded"), into_ok);
  EXPECT_TRUE(up.accepted);
  EXPECT_EQ(phone.wait_for("file.done").header["id"], up.id);
  sync(phone);

  // Answered again: every held request gets its answer, and nothing of the
  // refused uploads stays.
  gate->open();
  std::set<std::string> answered;
  while (answered.size() < static_cast<std::size_t>(taken)) {
    WireMessage res = phone.wait_for("fs.res", Millis(20000));
    EXPECT_EQ(res.header["ok"], true) << res.header.dump();
    answered.insert(res.header["rid"].get<std::string>());
  }
  EXPECT_TRUE(gone_within(drive.path() / "nas" / "late.bin"));
  EXPECT_TRUE(gone_within(drive.path() / "nas" / "crowded.bin"));
}
