// File-system requests this PC sends to a phone, and pulls of the phone's
// files: replies, errors, time limits, the peer that may answer, and what a
// session's end does to them.
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/fs_requests.hpp"
#include "core/engine/transfer.hpp"
#include "core/engine/receive.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"
#include "tests/support/gate.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

namespace {

class FsRequestTest : public TransferTest {
 protected:
  FsRequestTest() : phone(connect()) {}

  std::future<FsReply> request(const std::string& op, json::Value args, Millis limit = 5000ms) {
    return h.start(fs_request(h.engine, phone.identity().id, op, std::move(args), limit));
  }
  static void answer(ScriptedPeer& p, const WireMessage& req, json::Value fields, crypto::Bytes payload = {}) {
    fields["t"] = "fs.res";
    fields["rid"] = req.header["rid"];
    p.send(std::move(fields), std::move(payload));
  }
  bool waiting(const std::string& rid) {
    return h.engine->fs_waiters.with([&](auto& w) { return w.count(rid) > 0; });
  }

  ScriptedPeer& phone;
};

}  // namespace

TEST_F(FsRequestTest, ReplyWithPayload) {
  auto f = request("thumb", json::Value{{"path", "/sdcard/a.jpg"}, {"px", 96}, {"t", "x"}, {"rid", "x"}});
  WireMessage req = phone.expect("fs");
  const std::string rid = req.header["rid"];
  EXPECT_EQ(rid.size(), 16u);
  // Caller's arguments are kept; t, rid and op are the request's own.
  EXPECT_EQ(req.header, (json::Value{{"t", "fs"}, {"rid", rid}, {"op", "thumb"}, {"path", "/sdcard/a.jpg"}, {"px", 96}}));
  answer(phone, req, json::Value{{"ok", true}, {"mime", "image/jpeg"}}, crypto::Bytes{1, 2, 3});
  FsReply r = f.get();
  EXPECT_EQ(r.header["mime"], "image/jpeg");
  EXPECT_EQ(r.payload, (crypto::Bytes{1, 2, 3}));
  EXPECT_FALSE(waiting(rid));
}

TEST_F(FsRequestTest, ArgumentsThatAreNotAnObjectAreDropped) {
  for (json::Value args : {json::Value::array({1, 2}), json::Value(5), json::Value(nullptr)}) {
    auto f = request("status", args);
    WireMessage req = phone.expect("fs");
    EXPECT_EQ(req.header, (json::Value{{"t", "fs"}, {"rid", req.header["rid"]}, {"op", "status"}}));
    answer(phone, req, json::Value{{"ok", true}});
    f.get();
  }
}

TEST_F(FsRequestTest, FailedReplies) {
  struct Case {
    json::Value reply;
    std::string error;
  } cases[] = {
      {json::Value{{"ok", false}, {"error", "没有权限"}}, "没有权限"},
      {json::Value{{"ok", false}, {"error", ""}}, ""},
      {json::Value{{"ok", false}}, "手机端操作失败"},
      {json::Value{{"ok", "true"}, {"error", 7}}, "手机端操作失败"},
      {json::Value{{"ok", 1}}, "手机端操作失败"},
  };
  for (const auto& c : cases) {
    auto f = request("delete", json::Value{{"paths", json::Value::array({"/sdcard/x"})}});
    answer(phone, phone.expect("fs"), c.reply);
    EXPECT_EQ(error_of(f), c.error) << c.reply.dump();
  }
}

TEST_F(FsRequestTest, TimeLimitAndALateReply) {
  auto f = request("list", json::Value{{"path", "/"}}, 300ms);
  WireMessage req = phone.expect("fs");
  EXPECT_EQ(error_of(f, 3000ms), "手机没有响应（手机 App 可能需要更新）");
  EXPECT_FALSE(waiting(req.header["rid"]));
  // The late reply finds no waiter; the session is not disturbed.
  answer(phone, req, json::Value{{"ok", true}});
  sync(phone);
  h.expect_no_event(100ms);
}

TEST_F(FsRequestTest, OnlyThePeerAskedCanAnswer) {
  ScriptedPeer& other = connect("Other");
  auto f = request("list", json::Value{{"path", "/"}});
  WireMessage req = phone.expect("fs");
  answer(other, req, json::Value{{"ok", true}, {"from", "other"}});
  sync(other);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(waiting(req.header["rid"]));
  answer(phone, req, json::Value{{"ok", true}, {"from", "phone"}});
  EXPECT_EQ(f.get().header["from"], "phone");
}

TEST_F(FsRequestTest, NotConnected) {
  auto f = h.start(fs_request(h.engine, "0123456789abcdef", "list", json::Value::object(), 5000ms));
  EXPECT_EQ(error_of(f), "手机未连接");
  EXPECT_TRUE(h.engine->fs_waiters.with([](auto& w) { return w.empty(); }));
}

TEST_F(FsRequestTest, SessionEndWakesTheRequestAtOnce) {
  auto f = request("copy", json::Value::object(), 1800s);  // the file manager's longest limit
  phone.expect("fs");
  auto start = std::chrono::steady_clock::now();
  phone.close();
  EXPECT_EQ(error_of(f, 5000ms), "连接断开");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(h.engine->fs_waiters.with([](auto& w) { return w.empty(); }));
}

// --- pulls of the phone's files ---------------------------------------------

namespace {

class PullTest : public FsRequestTest {
 protected:
  PullJob pull(const std::string& remote, const fs::path& dest) {
    return h.run(pull_file(h.engine, phone.identity().id, remote, dest));
  }
  static TransferOutcome outcome(PullJob& job) {
    auto r = job.outcome.blocking_recv_for(5s);
    if (!r.has_value()) throw Error("no outcome for the pull");
    return std::move(*r.value);
  }
  // Answers a pull request with the file and streams it.
  static void serve(ScriptedPeer& p, const WireMessage& req, const std::string& content) {
    answer(p, req, json::Value{{"ok", true}, {"size", content.size()}, {"name", "x"}, {"m", 5}});
    const std::string rid = req.header["rid"];
    if (!content.empty()) p.send(json::Value{{"t", "chunk"}, {"id", rid}, {"seq", 0}}, crypto::Bytes(content.begin(), content.end()));
    p.send(json::Value{{"t", "end"}, {"id", rid}, {"sha256", crypto::sha256_hex(crypto::as_bytes(content))}});
  }
};

}  // namespace

TEST_F(PullTest, FileArrivesAtItsDestination) {
  fs::path dest = files.path() / "staging" / "deep" / "IMG_1.jpg";  // parents are created
  PullJob job = pull("/sdcard/DCIM/IMG_1.jpg", dest);
  WireMessage req = phone.expect("fs");
  EXPECT_EQ(req.header, (json::Value{{"t", "fs"}, {"rid", job.rid}, {"op", "pull"}, {"path", "/sdcard/DCIM/IMG_1.jpg"}}));
  EXPECT_TRUE(h.engine->started_transfers.with([&](auto& s) { return s.count(job.rid) > 0; }));
  serve(phone, req, "jpeg bytes");
  auto done = h.wait_event<ev::FileDone>();
  EXPECT_EQ(done.id, job.rid);
  EXPECT_EQ(done.name, "IMG_1.jpg");
  EXPECT_EQ(done.path, dest.string());
  EXPECT_TRUE(done.incoming);
  TransferOutcome o = outcome(job);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.path, dest.string());
  EXPECT_EQ(read_file(dest), "jpeg bytes");
}

TEST_F(PullTest, ExistingDestinationIsOverwritten) {
  fs::path dest = files.path() / "a.txt";
  write_file(dest, "old and longer content");
  PullJob job = pull("a.txt", dest);
  serve(phone, phone.expect("fs"), "new");
  EXPECT_TRUE(outcome(job).ok);
  EXPECT_EQ(read_file(dest), "new");
}

TEST_F(PullTest, PhoneRefuses) {
  struct Case {
    json::Value reply;
    std::string reason;
  } cases[] = {
      {json::Value{{"ok", false}, {"error", "找不到文件"}}, "找不到文件"},
      {json::Value{{"ok", false}}, "手机端读取失败"},
  };
  for (const auto& c : cases) {
    PullJob job = pull("/sdcard/x", files.path() / "x");
    answer(phone, phone.expect("fs"), c.reply);
    auto failed = h.wait_event<ev::FileFailed>();
    EXPECT_EQ(failed.id, job.rid);
    EXPECT_EQ(failed.name, "x");
    EXPECT_EQ(failed.reason, c.reason);
    EXPECT_EQ(outcome(job).error, c.reason);
  }
  EXPECT_TRUE(gone_within(files.path() / "x"));
}

TEST_F(PullTest, AnotherPeerCannotAnswerAPull) {
  ScriptedPeer& other = connect("Other");
  PullJob job = pull("/sdcard/x", files.path() / "x");
  WireMessage req = phone.expect("fs");
  answer(other, req, json::Value{{"ok", false}, {"error", "stolen"}});
  serve(other, req, "forged");
  sync(other);
  h.expect_no_event(100ms);
  EXPECT_FALSE(fs::exists(files.path() / "x"));
  serve(phone, req, "real");
  EXPECT_TRUE(outcome(job).ok);
  EXPECT_EQ(read_file(files.path() / "x"), "real");
}

TEST_F(PullTest, DestinationThatCannotBeWritten) {
  write_file(files.path() / "plain", "");
  PullJob job = pull("/sdcard/x", files.path() / "plain" / "x");
  WireMessage req = phone.expect("fs");
  answer(phone, req, json::Value{{"ok", true}, {"size", 3}});
  EXPECT_EQ(phone.expect("file.cancel").header, (json::Value{{"t", "file.cancel"}, {"id", job.rid}}));
  EXPECT_EQ(outcome(job).error, "无法写入：Not a directory (os error 20)");
}

TEST_F(PullTest, NotConnected) {
  PullJob job = h.run(pull_file(h.engine, "0123456789abcdef", "/x", files.path() / "x"));
  EXPECT_EQ(outcome(job).error, "手机未连接");
  EXPECT_TRUE(h.engine->pending_pulls.with([](auto& p) { return p.empty(); }));
}

TEST_F(PullTest, SessionEndFailsPendingAndRunningPulls) {
  PullJob waiting_job = pull("/sdcard/a", files.path() / "a");
  WireMessage first = phone.expect("fs");
  PullJob running_job = pull("/sdcard/b", files.path() / "b");
  WireMessage second = phone.expect("fs");
  answer(phone, second, json::Value{{"ok", true}, {"size", 100}});
  phone.send(json::Value{{"t", "chunk"}, {"id", second.header["rid"]}, {"seq", 0}}, crypto::Bytes(10, 'b'));
  sync(phone);
  ASSERT_TRUE(fs::exists(files.path() / "b"));
  phone.close();
  EXPECT_EQ(outcome(waiting_job).error, "连接断开");
  EXPECT_EQ(outcome(running_job).error, "连接断开");
  EXPECT_TRUE(gone_within(files.path() / "b"));  // the partial file is gone
  EXPECT_TRUE(h.engine->pending_pulls.with([](auto& p) { return p.empty(); }));
}

// --- a pull whose id another transfer of the phone takes ---------------------

TEST_F(PullTest, PullReplacedUnderItsIdEndsItsJob) {
  for (const std::string kind : {"file.offer", "clip.image"}) {
    const fs::path dest = files.path() / ("pulled-" + kind);
    PullJob job = pull("/sdcard/x", dest);
    WireMessage req = phone.expect("fs");
    answer(phone, req, json::Value{{"ok", true}, {"size", 100}});
    phone.send(json::Value{{"t", "chunk"}, {"id", job.rid}, {"seq", 0}}, crypto::Bytes(10, 'p'));
    sync(phone);
    ASSERT_TRUE(fs::exists(dest));
    if (kind == "file.offer") {
      phone.send(json::Value{{"t", "file.offer"}, {"id", job.rid}, {"name", "other.bin"}, {"size", 1}});
    } else {
      phone.send(json::Value{{"t", "clip.image"}, {"id", job.rid}, {"hash", std::string(64, '0')}, {"size", 1}});
    }
    sync(phone);
    EXPECT_EQ(outcome(job).error, "对方已取消") << kind;
    EXPECT_TRUE(gone_within(dest)) << kind;  // the partial pull is gone
  }
}

TEST_F(PullTest, TransferHoldingTheRidEndsBeforeThePullStarts) {
  // The destination is in the receive folder, where the phone's own offer
  // under the pull's rid created a file of the same name first.
  const fs::path dest = inbox() / "x.bin";
  PullJob job = pull("/sdcard/x.bin", dest);
  WireMessage req = phone.expect("fs");
  phone.send(json::Value{{"t", "file.offer"}, {"id", job.rid}, {"name", "x.bin"}, {"size", 5}});
  phone.expect("file.accept");
  ASSERT_TRUE(fs::exists(dest));

  serve(phone, req, "pulled");
  auto failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, job.rid);
  EXPECT_EQ(failed.name, "x.bin");
  EXPECT_EQ(failed.reason, "对方已取消");
  // That outcome was the offer's: the pull's job gets its own.
  TransferOutcome o = outcome(job);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.path, dest.string());
  EXPECT_EQ(read_file(dest), "pulled");
}

namespace {

// Pulls whose destination's folder is given little time to answer.
class SilentPullTest : public TransferTest {
 protected:
  SilentPullTest() : TransferTest([](EngineOptions& o) { o.timings.folder_answer = 300ms; }), phone(connect()) {}
  ScriptedPeer& phone;
};

}  // namespace

// A destination its folder makes only after the pull gave up on it (a mount
// that answers late) goes again on that folder's side: the phone is told to
// stop, the pull fails with the folder's silence, and no file stays behind.
TEST_F(SilentPullTest, ADestinationMadeAfterTheGiveUpGoesAgain) {
  auto gate = std::make_shared<Gate>(10s);
  const fs::path dest = files.path() / "late" / "x.bin";
  files::FaultHook hold = [gate, dest = dest.string()](files::FsCall call, const std::string& path) {
    if (call == files::FsCall::create && path == dest) gate->wait();
    return 0;
  };
  set_pcfs_host(*h.engine, std::make_shared<files::PlainHost>(files::Disk(files::DriveMap::empty(), hold)));
  PullJob job = h.run(pull_file(h.engine, phone.identity().id, "/sdcard/x.bin", dest));
  WireMessage req = phone.expect("fs");
  phone.send(json::Value{{"t", "fs.res"}, {"rid", req.header["rid"]}, {"ok", true}, {"size", 3}, {"name", "x.bin"}});
  ASSERT_TRUE(gate->reached(1));
  EXPECT_EQ(phone.expect("file.cancel").header, (json::Value{{"t", "file.cancel"}, {"id", job.rid}}));
  auto o = job.outcome.blocking_recv_for(5s);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o.value->error, folder_silent_text(h.engine->folder_place(dest.string())));

  gate->open();
  // The late file is made and let go of; then nothing is left to do.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const rt::OutsideWork::Counts n = h.runtime.outside().counts();
    if (n.running == 0 && n.waiting == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder's jobs did not end";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::is_directory(dest.parent_path()));
}

// --- what waits on a session ends with it, and only with it -------------------

namespace {

class SessionEndTest : public PullTest {
 protected:
  // A request, a pull and an offer sent on the peer's current session.
  struct Waiting {
    std::future<FsReply> request;
    WireMessage request_message;
    PullJob pull;
    WireMessage pull_message;
    FileJob offer;
    FileOffer offer_message;
  };
  Waiting start_all(ScriptedPeer& p) {
    Waiting w;
    const std::string id = p.identity().id;
    w.request = h.start(fs_request(h.engine, id, "copy", json::Value::object(), 1800s));
    w.request_message = p.expect("fs");
    w.pull = h.run(pull_file(h.engine, id, "/sdcard/b", files.path() / ("pull-" + id)));
    w.pull_message = p.expect("fs");
    w.offer = h.run(send_file_job(h.engine, id, make_file("offer-" + id, 5).string(), std::nullopt, std::nullopt));
    w.offer_message = expect_offer(p);
    return w;
  }
  // Each of them ends with "连接断开" well before any limit of its own.
  void expect_all_lost(Waiting& w) {
    EXPECT_EQ(error_of(w.request), "连接断开");
    EXPECT_EQ(outcome(w.pull).error, "连接断开");
    auto offered = w.offer.outcome.blocking_recv_for(5s);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered.value->error, "连接断开");
  }
  bool tables_empty() {
    return h.engine->fs_waiters.with([](auto& t) { return t.empty(); }) &&
           h.engine->pending_pulls.with([](auto& t) { return t.empty(); }) &&
           h.engine->outgoing_offers.with([](auto& t) { return t.empty(); });
  }
};

}  // namespace

TEST_F(SessionEndTest, UnpairingEndsWhatWaitsAtOnce) {
  // The peer's "unpaired" (its run ends at once, but no longer registered),
  // and an unpairing on this PC (the run would notice only at its next frame).
  for (bool by_peer : {true, false}) {
    ScriptedPeer& p = by_peer ? phone : connect("Second");
    Waiting w = start_all(p);
    if (by_peer) {
      p.send(json::Value{{"t", "unpaired"}});
    } else {
      unpair_peer(*h.engine, p.identity().id);
    }
    expect_all_lost(w);
    EXPECT_TRUE(tables_empty()) << by_peer;
  }
}

TEST_F(SessionEndTest, ReplacementEndsTheOlderSessionsRequestsOnly) {
  Waiting old = start_all(phone);
  ScriptedPeer newer(phone.identity());
  newer.connect(h.port());
  newer.client_handshake();
  // The older connection sends nothing more: its requests end all the same.
  expect_all_lost(old);

  Waiting w = start_all(newer);
  // The older run ends at its next frame; its clean-up leaves the newer
  // session's requests alone.
  phone.send(json::Value{{"t", "ping"}});
  phone.expect_closed();
  answer(newer, w.request_message, json::Value{{"ok", true}});
  EXPECT_EQ(error_of(w.request), "");
  serve(newer, w.pull_message, "bee");
  EXPECT_TRUE(outcome(w.pull).ok);
  EXPECT_EQ(accept_offer(newer, w.offer_message).content, bytes_of(files.path() / ("offer-" + newer.identity().id)));
  auto offered = w.offer.outcome.blocking_recv_for(5s);
  ASSERT_TRUE(offered.has_value());
  EXPECT_TRUE(offered.value->ok);
  EXPECT_TRUE(tables_empty());
}
