// Files streamed to a peer from buffers read ahead of the stream: the chunk
// headers written straight into those buffers, the buffers going round many
// times over one file, and a file whose folder reads slowly, not at all, or
// closes slowly.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/receive.hpp"
#include "core/engine/transfer.hpp"
#include "core/files/pcfs.hpp"
#include "core/files/pcfs_host.hpp"
#include "core/util/os_error.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the reads and closes of sent files: reads from a given one on
// wait at a gate, or each takes a while and returns a few bytes, or fail;
// closes can wait at a gate of their own, and each remembers its thread. A
// wait at a gate gives up by itself after 30 s, so that a wrong test fails
// instead of hanging.
class ReadSeam {
 public:
  static ChunkRead reader(std::shared_ptr<ReadSeam> self) {
    return [self](int fd, std::uint8_t* dst, std::size_t n) { return self->read(fd, dst, n); };
  }
  static FileClose closer(std::shared_ptr<ReadSeam> self) {
    return [self](int fd) { self->close(fd); };
  }

  // Counts reads from 0 again, none held, slowed or failed.
  void reset() {
    std::lock_guard lock(m_);
    started_ = 0;
    hold_from_ = fail_from_ = -1;
    delay_ = Millis(0);
    most_ = SIZE_MAX;
    cv_.notify_all();
  }
  // Reads from the one with this index (0 for the first) on wait at the gate.
  void hold_from(int index) {
    std::lock_guard lock(m_);
    hold_from_ = index;
  }
  void release_reads() {
    std::lock_guard lock(m_);
    hold_from_ = -1;
    cv_.notify_all();
  }
  // Waits until a read waits at the gate.
  bool read_held(Millis limit = Millis(10000)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  bool read_held_now() {
    std::lock_guard lock(m_);
    return held_ > 0;
  }
  // Each read takes `delay` and returns at most `most` bytes.
  void slow(Millis delay, std::size_t most) {
    std::lock_guard lock(m_);
    delay_ = delay;
    most_ = most;
  }
  // Reads from the one with this index on fail with `err`.
  void fail_from(int index, int err) {
    std::lock_guard lock(m_);
    fail_from_ = index;
    errno_ = err;
  }

  void hold_closes() {
    std::lock_guard lock(m_);
    closes_open_ = false;
  }
  void release_closes() {
    std::lock_guard lock(m_);
    closes_open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` closes began (held or done).
  bool closes_began(int n, Millis limit = Millis(10000)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return static_cast<int>(close_threads_.size()) >= n; });
  }
  // Waits until `n` closes are done.
  bool closed(int n, Millis limit = Millis(10000)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return closes_done_ >= n; });
  }
  int closes_done() {
    std::lock_guard lock(m_);
    return closes_done_;
  }
  std::vector<std::thread::id> close_threads() {
    std::lock_guard lock(m_);
    return close_threads_;
  }

 private:
  std::ptrdiff_t read(int fd, std::uint8_t* dst, std::size_t n) {
    Millis delay;
    {
      std::unique_lock lock(m_);
      const int index = started_++;
      if (hold_from_ >= 0 && index >= hold_from_) {
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return hold_from_ < 0 || index < hold_from_; });
        --held_;
      }
      if (fail_from_ >= 0 && index >= fail_from_) return -errno_;
      delay = delay_;
      n = std::min(n, most_);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const ssize_t r = ::read(fd, dst, n);
    return r < 0 ? -errno : r;
  }

  void close(int fd) {
    {
      std::unique_lock lock(m_);
      close_threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closes_open_; });
    }
    ::close(fd);
    std::lock_guard lock(m_);
    ++closes_done_;
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  int started_ = 0;
  int hold_from_ = -1;
  int held_ = 0;
  Millis delay_{0};
  std::size_t most_ = SIZE_MAX;
  int fail_from_ = -1;
  int errno_ = 0;
  bool closes_open_ = true;
  std::vector<std::thread::id> close_threads_;
  int closes_done_ = 0;
};

net::awaitable<std::thread::id> this_thread_id() { co_return std::this_thread::get_id(); }

net::awaitable<bool> cancel_from_this_side(std::shared_ptr<Engine> engine, std::string peer, std::string id) {
  cancel_transfer(*engine, peer, id);
  co_return true;
}

class SendPipelineTest : public TransferTest {
 protected:
  SendPipelineTest() : phone(connect()) { allow_browse(); }

  // The phone pulls a file under `rid` and collects the chunks and end that
  // carry it, checking each header as a whole.
  crypto::Bytes pull(const std::string& rid, const std::string& path, std::string& sha256) {
    phone.send(json::Value{{"t", "fs"}, {"rid", rid}, {"op", "pull"}, {"path", path}});
    WireMessage res = phone.wait_for(
        [&](const WireMessage& m) { return proto::message_kind(m) == "fs.res" && m.header["rid"] == rid; }, "fs.res");
    EXPECT_EQ(res.header["ok"], true) << describe(res);
    crypto::Bytes content;
    for (std::uint64_t seq = 0;; ++seq) {
      WireMessage m = phone.wait_for(
          [&](const WireMessage& x) { return proto::message_kind(x) == "chunk" || proto::message_kind(x) == "end"; },
          "chunk or end");
      if (proto::message_kind(m) == "end") {
        sha256 = m.header.value("sha256", "");
        EXPECT_EQ(m.header["id"], rid);
        return content;
      }
      EXPECT_EQ(m.header, (json::Value{{"id", rid}, {"seq", seq}, {"t", "chunk"}}));
      EXPECT_LE(m.payload.size(), CHUNK_SIZE);
      content.insert(content.end(), m.payload.begin(), m.payload.end());
    }
  }

  ScriptedPeer& phone;
};

}  // namespace

// A pull answers under the phone's own rid, which may hold anything a JSON
// text can: every chunk header still reads back as that rid.
TEST_F(SendPipelineTest, ChunkHeadersCarryAnyTransferId) {
  std::string content(3 * CHUNK_SIZE + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 977);
  write_file(drive.path() / "f.bin", content);
  const std::string rids[] = {"plain", "q\"uote\\back/slash", "tab\tnewline\ncontrol\x01", "中文 ✓ id", ""};
  for (const auto& rid : rids) {
    std::string sha256;
    crypto::Bytes got = pull(rid, "D:\\f.bin", sha256);
    EXPECT_EQ(got, crypto::Bytes(content.begin(), content.end())) << rid;
    EXPECT_EQ(sha256, crypto::sha256_hex(crypto::as_bytes(content))) << rid;
    EXPECT_EQ(h.wait_event<ev::FileDone>().id, rid);
  }
}

// A file of many more chunks than are read ahead, with the last one short:
// every buffer is reused many times and nothing is sent twice or skipped.
TEST_F(SendPipelineTest, LongFileGoesRoundTheBuffersInOrder) {
  const std::size_t size = 40 * CHUNK_SIZE + 17;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i / CHUNK_SIZE) * 37 + i % 251);
  write_file(files.path() / "long.bin", content);
  auto id = h.run(zelto::send_file(h.engine, phone.identity().id, (files.path() / "long.bin").string(), std::nullopt,
                            std::nullopt));
  ReceivedFile r = receive_file(phone, Millis(20000));
  EXPECT_EQ(r.offer.id, id);
  EXPECT_EQ(r.chunks, 41u);
  EXPECT_EQ(r.content, crypto::Bytes(content.begin(), content.end()));
  EXPECT_EQ(h.wait_event<ev::FileDone>(Millis(20000)).id, id);
}

namespace {

// The folder's silence time in the tests below.
constexpr Millis SEND_SILENCE{600};  // the folders' silence time of the streams below

class SendFolderTest : public TransferTest {
 protected:
  SendFolderTest() : SendFolderTest(std::make_shared<ReadSeam>()) {}
  explicit SendFolderTest(std::shared_ptr<ReadSeam> s)
      : TransferTest([s](EngineOptions& o) {
          o.read_chunk = ReadSeam::reader(s);
          o.close_sent_file = ReadSeam::closer(s);
          o.timings.folder_answer = SEND_SILENCE;
        }),
        seam(std::move(s)),
        phone(connect()) {
    allow_browse();
    engine_thread = h.run(this_thread_id());
  }
  // A read or close held at a gate would hold its thread past the test.
  ~SendFolderTest() override {
    seam->release_reads();
    seam->release_closes();
  }

  // The transfer's FileFailed; none, with `done` set, for its FileDone, and
  // none with `done` clear when neither comes within `limit`.
  std::optional<ev::FileFailed> outcome_of(const std::string& id, bool& done, Millis limit = Millis(20000)) {
    const auto deadline = Clock::now() + limit;
    done = false;
    while (Clock::now() < deadline) {
      auto e = h.next_event(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
      if (!e) break;
      if (auto* d = std::get_if<ev::FileDone>(&*e); d && d->id == id) {
        done = true;
        return std::nullopt;
      }
      if (auto* f = std::get_if<ev::FileFailed>(&*e); f && f->id == id) return *f;
    }
    return std::nullopt;
  }

  // No event about `id` comes within `quiet`.
  void expect_no_more_of(const std::string& id, Millis quiet = Millis(300)) {
    while (auto e = h.next_event(quiet)) {
      if (auto* p = std::get_if<ev::FileProgress>(&*e)) {
        EXPECT_NE(p->id, id);
      }
      if (auto* d = std::get_if<ev::FileDone>(&*e)) {
        EXPECT_NE(d->id, id);
      }
      if (auto* f = std::get_if<ev::FileFailed>(&*e)) {
        EXPECT_NE(f->id, id);
      }
    }
  }

  enum class Start { offer, resume, pull };
  enum class Act { none, cancel_here, cancel_by_peer };
  struct Row {
    const char* what;
    Start start;
    int hold_from = -1;  // the first read held at the gate
    Millis delay{0};     // each read's time ...
    std::size_t most = SIZE_MAX;  // ... and the most it returns
    int fail_from = -1;
    int err = 0;
    Act act = Act::none;
    bool silent = false;  // failed for the folder's silence
    std::string reason;   // else this, "" for done
  };

  // Sends the file of the table as the row says and checks what comes of it.
  void run(const Row& row) {
    const std::size_t size = 3 * CHUNK_SIZE + 1000;
    const std::uint64_t have = CHUNK_SIZE + 5;
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 29 + i / 1013);
    write_file(drive.path() / "f.bin", content);
    const std::string path = (drive.path() / "f.bin").string();
    const int closes = seam->closes_done();
    seam->reset();
    seam->hold_from(row.hold_from);
    seam->slow(row.delay, row.most);
    seam->fail_from(row.fail_from, row.err);

    std::string id;
    std::optional<FileOffer> offer;
    auto started = Clock::now();
    if (row.start == Start::pull) {
      id = "pull-" + std::to_string(++pulls);
      phone.send(json::Value{{"t", "fs"}, {"rid", id}, {"op", "pull"}, {"path", "D:\\f.bin"}});
      WireMessage res = phone.wait_for(
          [&](const WireMessage& m) { return proto::message_kind(m) == "fs.res" && m.header["rid"] == id; },
          "fs.res");
      ASSERT_EQ(res.header["ok"], true) << describe(res);
    } else {
      id = h.run(zelto::send_file(h.engine, phone.identity().id, path, std::nullopt, std::nullopt));
      offer = expect_offer(phone);
      started = Clock::now();  // the stream starts with the accept
    }
    if (row.reason.empty() && !row.silent) {
      std::optional<crypto::Bytes> prefix;
      if (row.start == Start::resume) prefix = crypto::Bytes(content.begin(), content.begin() + have);
      ReceivedFile r = accept_offer(phone, *offer, prefix, Millis(30000));
      EXPECT_EQ(r.content, crypto::Bytes(content.begin(), content.end()));
      bool done = false;
      std::optional<ev::FileFailed> failed = outcome_of(id, done);
      EXPECT_TRUE(done) << (failed ? failed->reason : "no outcome");
      // The file took several silence times, each read a fraction of one.
      EXPECT_GT(Clock::now() - started, 2 * SEND_SILENCE);
      EXPECT_TRUE(seam->closed(closes + 1));
      return;
    }
    if (offer) {
      json::Value accept{{"t", "file.accept"}, {"id", id}};
      if (row.start == Start::resume) accept["have"] = have;
      phone.send(std::move(accept));
    }
    if (row.hold_from >= 0) {
      ASSERT_TRUE(seam->read_held());
    }
    if (row.act == Act::cancel_here) h.run(cancel_from_this_side(h.engine, phone.identity().id, id));
    if (row.act == Act::cancel_by_peer) phone.send(json::Value{{"t", "file.cancel"}, {"id", id}});

    bool done = false;
    std::optional<ev::FileFailed> failed = outcome_of(id, done);
    ASSERT_TRUE(failed) << (done ? "done" : "no outcome");
    const std::string silent = "无法读取：「" + h.engine->folder_place(path).name + "」没有响应";
    EXPECT_EQ(failed->reason, row.silent ? silent : row.reason);
    if (row.silent) {
      EXPECT_GE(Clock::now() - started, SEND_SILENCE);
    }
    // A cancel does not wait for the read.
    if (row.act != Act::none) {
      EXPECT_TRUE(seam->read_held_now());
    }
    phone.wait_for([&](const WireMessage& m) { return proto::message_kind(m) == "file.cancel" && m.header["id"] == id; },
                   "file.cancel " + id);
    // The session goes on while the read still waits.
    phone.send(clip_text_message("still here " + id));
    EXPECT_EQ(h.wait_event<ev::Clip>().content.text, "still here " + id);
    sync(phone);
    const std::size_t mark = phone.received().size();

    // The read returns: its descriptor is let go of off the engine thread,
    // and nothing more of the file reaches the session or the page.
    seam->release_reads();
    EXPECT_TRUE(seam->closed(closes + 1));
    for (const std::thread::id& t : seam->close_threads()) EXPECT_NE(t, engine_thread);
    sync(phone);
    for (std::size_t i = mark; i < phone.received().size(); ++i) {
      const WireMessage& m = phone.received()[i];
      EXPECT_FALSE(m.header.value("id", "") == id) << describe(m);
    }
    expect_no_more_of(id);
  }

  std::shared_ptr<ReadSeam> seam;
  ScriptedPeer& phone;
  std::thread::id engine_thread;
  int pulls = 0;
};

}  // namespace

// How a stream meets its folder: a read that never returns gives the file up
// after the folder's silence time, wherever it waits (the skipped prefix of a
// resumed file too); one that is slow but returns never does, however long
// the whole file takes; a cancel, from either side, is honoured while a read
// waits. A failed file is one outcome, the peer is told, the session goes on,
// and the descriptor of a read that returns late is let go of off the engine
// thread, with nothing more sent for the file.
TEST_F(SendFolderTest, AStreamAnswersToItsFoldersSilenceNotItsSlowness) {
  const Row rows[] = {
      {"the first read hangs", Start::offer, 0, {}, SIZE_MAX, -1, 0, Act::none, true, ""},
      {"a read mid-file hangs", Start::offer, 2, {}, SIZE_MAX, -1, 0, Act::none, true, ""},
      {"the skipped prefix's read hangs", Start::resume, 0, {}, SIZE_MAX, -1, 0, Act::none, true, ""},
      {"a pulled file's read hangs", Start::pull, 1, {}, SIZE_MAX, -1, 0, Act::none, true, ""},
      {"slow reads that move", Start::offer, -1, Millis(150), 48 * 1024, -1, 0, Act::none, false, ""},
      {"slow reads of a resumed file", Start::resume, -1, Millis(150), 48 * 1024, -1, 0, Act::none, false, ""},
      {"a read fails", Start::offer, -1, {}, SIZE_MAX, 1, EIO, Act::none, false, os_error_text(EIO)},
      {"cancelled here while a read waits", Start::offer, 1, {}, SIZE_MAX, -1, 0, Act::cancel_here, false, "已取消"},
      {"cancelled by the phone while its pull's read waits", Start::pull, 1, {}, SIZE_MAX, -1, 0,
       Act::cancel_by_peer, false, "已取消"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      run(row);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A close that waits on the folder (a network mount flushing) holds neither
// the outcome nor the session, and it never runs on the engine thread.
TEST_F(SendFolderTest, AHeldCloseHoldsNothing) {
  seam->hold_closes();
  auto path = make_file("c.bin", 2 * CHUNK_SIZE + 3);
  auto id = h.run(zelto::send_file(h.engine, phone.identity().id, path.string(), std::nullopt, std::nullopt));
  ReceivedFile r = receive_file(phone);
  EXPECT_EQ(r.content, bytes_of(path));
  bool done = false;
  outcome_of(id, done, Millis(5000));
  EXPECT_TRUE(done);
  ASSERT_TRUE(seam->closes_began(1));
  phone.send(clip_text_message("while it closes"));
  EXPECT_EQ(h.wait_event<ev::Clip>().content.text, "while it closes");
  sync(phone);
  EXPECT_NE(seam->close_threads().at(0), engine_thread);
  seam->release_closes();
  EXPECT_TRUE(seam->closed(1));
}

// A pulled file whose folder does not answer its open: the phone is answered
// with the folder's silence once it has had its time, and the session goes on.
TEST_F(SendFolderTest, APullWhoseOpenHangsIsRefusedAfterTheSilence) {
  auto gate = std::make_shared<Gate>(Millis(20000));
  struct Opens {
    std::shared_ptr<Gate> gate;
    ~Opens() { gate->open(); }
  } opens{gate};
  files::FaultHook hold = [gate](files::FsCall call, const std::string&) {
    if (call == files::FsCall::open_read) gate->wait();
    return 0;
  };
  auto host = std::make_shared<files::PlainHost>(files::Disk(current_pcfs_host(*h.engine)->disk().drives(), hold));
  set_pcfs_host(*h.engine, host);
  write_file(drive.path() / "p.bin", "abc");
  const json::Value request{{"t", "fs"}, {"rid", "held-open"}, {"op", "pull"}, {"path", "D:\\p.bin"}};
  const auto started = Clock::now();
  phone.send(request);
  WireMessage res = phone.wait_for(
      [&](const WireMessage& m) { return proto::message_kind(m) == "fs.res" && m.header["rid"] == "held-open"; },
      "fs.res", Millis(10000));
  EXPECT_GE(Clock::now() - started, SEND_SILENCE);
  EXPECT_EQ(res.header["ok"], false);
  EXPECT_EQ(res.header.value("error", ""), rt::silent_text(files::pcfs_request_place(*host, request), SEND_SILENCE));
  phone.send(clip_text_message("after the pull"));
  EXPECT_EQ(h.wait_event<ev::Clip>().content.text, "after the pull");
}

// Quit while a read of a sent file waits on its folder: the read returns
// after the runtime is gone, and what it held is let go of there, touching
// nothing of the runtime (the sanitizer build says so).
TEST(SendPipelineQuit, AReadReleasedAfterTheRuntimeIsGone) {
  auto seam = std::make_shared<ReadSeam>();
  seam->hold_from(1);
  TempDir files;
  const std::size_t size = 3 * CHUNK_SIZE + 7;
  write_file(files.path() / "q.bin", std::string(size, 'q'));
  {
    EngineHarness h([&](EngineOptions& o) {
      o.read_chunk = ReadSeam::reader(seam);
      o.close_sent_file = ReadSeam::closer(seam);
    });
    auto [tx, rx] = rt::make_session_queue<WireMessage>(h.engine->executor(), 32);
    net::co_spawn(h.engine->executor(),
                  stream_file(h.engine, tx, "quit", (files.path() / "q.bin").string(), "q.bin", size, 0), net::detached);
    ASSERT_TRUE(seam->read_held());
  }
  seam->release_reads();
  EXPECT_TRUE(seam->closed(1));
}
