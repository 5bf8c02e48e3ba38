// Files received while their chunks are still queued for the disk: a transfer
// that ends in any way while its writer is behind, transfers interleaved chunk
// by chunk, a slow disk that must hold the sender back instead of filling this
// PC's memory, and what a slow, silent or failing disk or folder does to the
// file and to the session, also after the runtime is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/engine/receive.hpp"
#include "core/engine/session.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE = 64 * 1024;  // the chunk size the peers use here

// Stands in for the disk under received files: writes can be held at a gate,
// slowed down, or failed from a given write on.
class DiskSeam {
 public:
  ChunkWrite writer(std::shared_ptr<DiskSeam> self) {
    return [self](int fd, const std::uint8_t* data, std::size_t n) { return self->write(fd, data, n); };
  }

  void close_gate() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void open_gate(Millis delay = Millis(0)) {
    {
      std::lock_guard lock(m_);
      open_ = true;
      delay_ = delay;
    }
    cv_.notify_all();
  }
  // The write with this index (0 for the first) and every later one fail.
  void fail_from(int index, int err) {
    std::lock_guard lock(m_);
    fail_from_ = index;
    errno_ = err;
  }
  void set_delay(Millis delay) {
    std::lock_guard lock(m_);
    delay_ = delay;
  }
  int started() {
    std::lock_guard lock(m_);
    return started_;
  }

 private:
  int write(int fd, const std::uint8_t* data, std::size_t n) {
    Millis delay;
    {
      std::unique_lock lock(m_);
      const int index = started_++;
      cv_.wait(lock, [this] { return open_; });
      if (fail_from_ >= 0 && index >= fail_from_) return errno_;
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::size_t off = 0;
    while (off < n) {
      ssize_t r = ::write(fd, data + off, n - off);
      if (r < 0) return errno;
      off += static_cast<std::size_t>(r);
    }
    return 0;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  Millis delay_{0};
  int fail_from_ = -1;
  int errno_ = 0;
  int started_ = 0;
};

// Stands in for the flushes of a received file, range by range: counts the
// calls, can hold them at a gate, make them fail, or take each range's bytes
// at a disk's rate.
class FlushSeam {
 public:
  FileSync flusher(std::shared_ptr<FlushSeam> self) {
    return [self](int fd, std::uint64_t offset, std::uint64_t length) { return self->sync(fd, offset, length); };
  }
  void close_gate() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int started() {
    std::lock_guard lock(m_);
    return started_;
  }
  // Every flush from now on fails with `err`.
  void fail_with(int err) {
    std::lock_guard lock(m_);
    errno_ = err;
  }
  // The next call fails with `err`; later ones do their work.
  void fail_once(int err) {
    std::lock_guard lock(m_);
    once_ = err;
  }
  // Each range takes its bytes at this rate, as a slow disk would.
  void set_rate(double bytes_per_second) {
    std::lock_guard lock(m_);
    rate_ = bytes_per_second;
  }

 private:
  int sync(int fd, std::uint64_t offset, std::uint64_t length) {
    double rate = 0;
    {
      std::unique_lock lock(m_);
      ++started_;
      cv_.wait(lock, [this] { return open_; });
      if (const int err = std::exchange(once_, 0)) return err;
      if (errno_) return errno_;
      rate = rate_;
    }
    // As a disk does, a flush of the whole file takes what no range has
    // flushed yet: everything written beyond the ranges so far.
    std::uint64_t bytes = length;
    if (length == 0) {
      struct stat st;
      const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      std::lock_guard lock(m_);
      bytes = size > ranged_ ? size - ranged_ : 0;
      ranged_ = std::max(ranged_, size);
    }
    if (rate > 0) std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    if (length != 0) {
      std::lock_guard lock(m_);
      ranged_ = std::max(ranged_, offset + length);
    }
    if (length == 0) return ::fdatasync(fd) == 0 ? 0 : errno;
    const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), flags) == 0 ? 0 : errno;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int started_ = 0;
  int errno_ = 0;
  int once_ = 0;
  double rate_ = 0;
  std::uint64_t ranged_ = 0;  // the end of what the flushes have taken so far
};

// Descriptors of this process still open on `path`, also after its deletion.
int descriptors_on(const fs::path& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(path.string(), 0) == 0) ++n;
  }
  return n;
}

template <class F>
bool eventually(F done, Millis limit = Millis(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

// Piece i of a test file: bytes that differ from piece to piece.
crypto::Bytes piece(std::size_t i, std::size_t size = PIECE) {
  crypto::Bytes b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>((i * 7919 + k * 31 + k / 251) & 0xff);
  return b;
}

void send_piece(ScriptedPeer& p, std::uint64_t seq, crypto::Bytes bytes) {
  p.send(json::Value{{"t", "chunk"}, {"id", "f"}, {"seq", seq}}, std::move(bytes));
}

crypto::Bytes file_bytes(const fs::path& p) {
  std::string s = read_file(p);
  return crypto::Bytes(s.begin(), s.end());
}

class ReceivePipelineTest : public TransferTest {
 protected:
  ReceivePipelineTest() : ReceivePipelineTest(std::make_shared<DiskSeam>()) {}
  explicit ReceivePipelineTest(std::shared_ptr<DiskSeam> s, std::function<void(EngineOptions&)> more = {})
      : TransferTest([s, more](EngineOptions& o) {
          o.write_chunk = s->writer(s);
          o.timings.incoming_queue_bytes = 4 * PIECE;
          if (more) more(o);
        }),
        seam(std::move(s)) {}
  // A write held at the gate would keep the engine from stopping.
  ~ReceivePipelineTest() override { seam->open_gate(); }

  void offer(ScriptedPeer& p, const std::string& id, const std::string& name, std::uint64_t size) {
    p.send(json::Value{{"t", "file.offer"}, {"id", id}, {"name", name}, {"size", size}});
    p.wait_for([&](const WireMessage& m) { return proto::message_kind(m) == "file.accept" && m.header["id"] == id; },
               "file.accept " + id);
  }
  static void chunk(ScriptedPeer& p, const std::string& id, std::uint64_t seq, crypto::Bytes bytes) {
    p.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", seq}}, std::move(bytes));
  }

  // The events that have come, up to a pause of `quiet`.
  std::vector<Event> events_so_far(Millis quiet = Millis(200)) {
    std::vector<Event> out;
    while (auto e = h.next_event(quiet)) out.push_back(std::move(*e));
    return out;
  }

  // The events up to the session's end, and any that follow it closely.
  std::vector<Event> events_through_disconnect() {
    std::vector<Event> out;
    for (;;) {
      auto e = h.next_event();
      if (!e) throw Error("the session did not end");
      const bool end = std::holds_alternative<ev::PeerDisconnected>(*e);
      out.push_back(std::move(*e));
      if (end) break;
    }
    for (auto& e : events_so_far()) out.push_back(std::move(e));
    return out;
  }

  // The fileFailed and fileDone events among `events` that concern `id`.
  static std::vector<Event> outcomes_of(const std::vector<Event>& events, const std::string& id) {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (auto* f = std::get_if<ev::FileFailed>(&e); f && f->id == id) out.push_back(e);
      if (auto* d = std::get_if<ev::FileDone>(&e); d && d->id == id) out.push_back(e);
    }
    return out;
  }

  // The ways a transfer can end before its file is complete.
  enum class End { peer_cancels, we_cancel, wrong_digest, connection_drops };
  // Ends transfer `id` of `p` in way `end`; `next` is the sequence number of
  // the chunk a cancel on this side is noticed at.
  void end_transfer(ScriptedPeer& p, End end, const std::string& id, std::uint64_t next) {
    switch (end) {
      case End::peer_cancels:
        p.send(json::Value{{"t", "file.cancel"}, {"id", id}});
        break;
      case End::we_cancel:
        h.engine->cancelled_transfers.with([&](auto& s) { s.insert(id); });
        chunk(p, id, next, piece(next));
        break;
      case End::wrong_digest:
        p.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", std::string(64, '0')}});
        break;
      case End::connection_drops:
        p.close();
        break;
    }
  }

  std::shared_ptr<DiskSeam> seam;
};

// The same, with a flush of the file beside the writes every two pieces.
class BackgroundFlushTest : public ReceivePipelineTest {
 protected:
  BackgroundFlushTest() : BackgroundFlushTest(std::make_shared<FlushSeam>()) {}
  explicit BackgroundFlushTest(std::shared_ptr<FlushSeam> f)
      : ReceivePipelineTest(std::make_shared<DiskSeam>(),
                            [f](EngineOptions& o) {
                              o.sync_file = f->flusher(f);
                              o.timings.incoming_sync_bytes = 2 * PIECE;
                            }),
        flushes(std::move(f)) {}
  // A flush held at the gate would keep the engine from stopping.
  ~BackgroundFlushTest() override { flushes->open_gate(); }

  // Offers `pieces` pieces under `name` and sends the first `sent` of them;
  // their content so far.
  crypto::Bytes start(ScriptedPeer& p, const std::string& id, const std::string& name, std::uint64_t pieces,
                      std::uint64_t sent) {
    offer(p, id, name, pieces * PIECE);
    crypto::Bytes content;
    for (std::uint64_t i = 0; i < sent; ++i) {
      crypto::Bytes bytes = piece(i);
      content.insert(content.end(), bytes.begin(), bytes.end());
      chunk(p, id, i, std::move(bytes));
    }
    return content;
  }

  std::shared_ptr<FlushSeam> flushes;
};

}  // namespace

// However a transfer ends while chunks wait for the disk, its file goes, its
// descriptor is closed, and it is reported once (or, cancelled on this side,
// not at all).
TEST_F(ReceivePipelineTest, TransferEndingWhileItsChunksAreQueued) {
  struct Case {
    End end;
    std::string name;
    std::optional<std::string> reason;  // of the one fileFailed; none: no event
  } cases[] = {
      {End::peer_cancels, "cancelled.bin", "对方已取消"},
      {End::we_cancel, "ours.bin", std::nullopt},
      {End::wrong_digest, "digest.bin", "校验失败"},
      {End::connection_drops, "dropped.bin", "连接断开"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer& p = connect("Phone " + c.name);
    const std::string id = "id-" + c.name;
    const fs::path file = inbox() / c.name;
    seam->close_gate();
    const int before = seam->started();
    offer(p, id, c.name, 20 * PIECE);
    for (std::uint64_t i = 0; i < 8; ++i) chunk(p, id, i, piece(i));
    // The first write hangs at the gate, four chunks fill the queue, and the
    // session waits for room: it reads nothing, so a ping goes unanswered.
    ASSERT_TRUE(eventually([&] { return seam->started() == before + 1; }));
    p.send(json::Value{{"t", "ping"}});
    p.expect_silence(Millis(200));
    ASSERT_TRUE(fs::exists(file));

    end_transfer(p, c.end, id, 8);
    // A slow disk from here on: chunks are still queued when the end is read.
    seam->open_gate(Millis(20));

    std::vector<Event> events;
    if (c.end == End::connection_drops) {
      events = outcomes_of(events_through_disconnect(), id);
    } else {
      p.wait_for("pong");  // the ping sent while the session waited
      sync(p);             // everything sent before is handled
      events = outcomes_of(events_so_far(), id);
    }
    if (c.reason) {
      ASSERT_EQ(events.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<ev::FileFailed>(events[0]));
      EXPECT_EQ(std::get<ev::FileFailed>(events[0]).reason, *c.reason);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
    EXPECT_TRUE(eventually([&] { return descriptors_on(file) == 0; }));
    h.engine->cancelled_transfers.with([&](auto& s) { s.erase(id); });
    seam->set_delay(Millis(0));
  }
}

// Chunks of two files alternate on one session; each file is written in its
// own order and checked against its own digest.
TEST_F(ReceivePipelineTest, TwoTransfersInterleavedChunkByChunk) {
  ScriptedPeer& p = connect();
  seam->set_delay(Millis(1));
  struct File {
    std::string id, name;
    std::size_t piece_size;
    crypto::Bytes content;
  } files[] = {{"a", "a.bin", 100000, {}}, {"b", "b.bin", 70001, {}}};
  for (auto& f : files) offer(p, f.id, f.name, 12 * f.piece_size);
  for (std::uint64_t i = 0; i < 12; ++i) {
    for (auto& f : files) {
      crypto::Bytes bytes = piece(i + f.piece_size, f.piece_size);
      f.content.insert(f.content.end(), bytes.begin(), bytes.end());
      chunk(p, f.id, i, std::move(bytes));
    }
  }
  for (auto& f : files) p.send(json::Value{{"t", "end"}, {"id", f.id}, {"sha256", crypto::sha256_hex(f.content)}});
  std::set<std::string> done;
  while (done.size() < 2) done.insert(h.wait_event<ev::FileDone>().id);
  EXPECT_EQ(done, (std::set<std::string>{"a", "b"}));
  for (auto& f : files) EXPECT_EQ(bytes_of(inbox() / f.name), f.content) << f.name;
}

// While the disk takes nothing, the session stops reading: the sender is held
// back by TCP after the queue and the socket buffers are full, and this PC
// keeps no more than that. Once the disk moves, the file completes.
TEST_F(ReceivePipelineTest, SlowDiskHoldsTheSenderBack) {
  ScriptedPeer& p = connect();
  constexpr std::size_t CHUNK = 262144;
  constexpr std::uint64_t CHUNKS = 96;  // 24 MiB
  seam->close_gate();
  offer(p, "big", "big.bin", CHUNKS * CHUNK);

  std::atomic<std::uint64_t> sent{0};
  std::string digest;
  std::thread sender([&] {
    crypto::Sha256 hash;
    for (std::uint64_t i = 0; i < CHUNKS; ++i) {
      crypto::Bytes bytes = piece(i, CHUNK);
      hash.update(bytes);
      chunk(p, "big", i, std::move(bytes));
      sent = i + 1;
    }
    digest = hash.finish_hex();
    p.send(json::Value{{"t", "end"}, {"id", "big"}, {"sha256", digest}});
  });
  // Wait until the sender has stopped getting anywhere.
  std::uint64_t last = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(Millis(100));
    const std::uint64_t now = sent;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_LT(last * CHUNK, std::uint64_t(12) << 20) << "the PC took " << last << " chunks with the disk stopped";
  EXPECT_LT(last, CHUNKS);
  EXPECT_EQ(seam->started(), 1);  // the first write is still held

  seam->open_gate();
  sender.join();
  ev::FileDone done = h.wait_event<ev::FileDone>(Millis(30000));
  EXPECT_EQ(done.id, "big");
  std::string content = read_file(inbox() / "big.bin");
  EXPECT_EQ(content.size(), CHUNKS * CHUNK);
  EXPECT_EQ(crypto::sha256_hex(crypto::as_bytes(content)), digest);
}

TEST_F(ReceivePipelineTest, AStreamedFileManyTimesTheQueueArrivesWhole) {
  // Neither side ever holds the file: the peer reads it piece by piece from a
  // function of the offset, and the engine's queue holds four pieces.
  struct Case {
    std::uint64_t size;
    std::size_t chunk_size;
  } cases[] = {{96 * PIECE + 3, PIECE}, {12 * CHUNK_SIZE, CHUNK_SIZE}};
  ScriptedPeer& phone = connect();
  phone.set_recording(false);
  const auto byte_at = [](std::uint64_t i) { return static_cast<std::uint8_t>(i * 131 + i / 4093); };
  for (const Case& c : cases) {
    crypto::Sha256 sent;
    SendPlan plan;
    plan.chunk_size = c.chunk_size;
    SendResult r = send_file_from(
        phone, "stream.bin", c.size,
        [&](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.size - offset));
          for (std::size_t i = 0; i < k; ++i) dst[i] = byte_at(offset + i);
          sent.update(crypto::ByteView(dst, k));
          return k;
        },
        plan, Millis(30000));
    ASSERT_TRUE(r.accepted);
    ev::FileDone done = h.wait_event<ev::FileDone>();
    EXPECT_EQ(done.id, r.id);
    ASSERT_TRUE(done.path);
    EXPECT_EQ(fs::file_size(*done.path), c.size);
    EXPECT_EQ(crypto::sha256_hex(bytes_of(*done.path)), sent.finish_hex()) << c.size;
    fs::remove(*done.path);
  }
}

// The engine's shutdown (the program's quit) ends every session at once, even
// with the disk hung: their partial files are gone and reported, and no
// session starts afterwards.
TEST_F(ReceivePipelineTest, ShutdownEndsEveryReceivePromptly) {
  ScriptedPeer& one = connect("One");
  ScriptedPeer& two = connect("Two");
  seam->close_gate();
  for (ScriptedPeer* p : {&one, &two}) {
    const std::string id = p->identity().name;
    offer(*p, id, id + ".bin", 100 * PIECE);
    for (std::uint64_t i = 0; i < 8; ++i) chunk(*p, id, i, piece(i));
  }
  ASSERT_TRUE(eventually([&] { return seam->started() == 2; }));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown_sessions(*h.engine, Millis(5000)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Millis(1000));
  EXPECT_FALSE(fs::exists(inbox() / "One.bin"));
  EXPECT_FALSE(fs::exists(inbox() / "Two.bin"));
  std::set<std::string> failed;
  for (const auto& e : events_so_far()) {
    if (auto* f = std::get_if<ev::FileFailed>(&e)) {
      EXPECT_EQ(f->reason, "连接断开");
      failed.insert(f->id);
    }
  }
  EXPECT_EQ(failed, (std::set<std::string>{"One", "Two"}));
  one.expect_closed();
  two.expect_closed();

  // A paired peer that comes now gets no session.
  PeerIdentity late = PeerIdentity::fresh("Late");
  h.add_peer(late);
  ScriptedPeer p(late);
  p.connect(h.port());
  p.client_handshake();
  p.expect_closed();
  h.expect_no_event(Millis(200));
}

// A long file is flushed while it arrives, and still lands whole.
TEST_F(BackgroundFlushTest, FlushesRunWhileTheFileArrives) {
  ScriptedPeer& p = connect();
  crypto::Bytes content = start(p, "long", "long.bin", 12, 12);
  p.send(json::Value{{"t", "end"}, {"id", "long"}, {"sha256", crypto::sha256_hex(content)}});
  ev::FileDone done = h.wait_event<ev::FileDone>();
  EXPECT_EQ(done.id, "long");
  EXPECT_GE(flushes->started(), 1);
  EXPECT_EQ(bytes_of(inbox() / "long.bin"), content);
  EXPECT_TRUE(eventually([&] { return descriptors_on(inbox() / "long.bin") == 0; }));
}

// The end of a file waits for a flush still running: the file is reported
// done only after it, and whole.
TEST_F(BackgroundFlushTest, TheEndWaitsForAFlushStillRunning) {
  ScriptedPeer& p = connect();
  flushes->close_gate();
  crypto::Bytes content = start(p, "held", "held.bin", 4, 4);
  p.send(json::Value{{"t", "end"}, {"id", "held"}, {"sha256", crypto::sha256_hex(content)}});
  ASSERT_TRUE(eventually([&] { return flushes->started() == 1; }));
  for (const auto& e : events_so_far(Millis(300))) EXPECT_FALSE(std::holds_alternative<ev::FileDone>(e));

  flushes->open_gate();
  ev::FileDone done = h.wait_event<ev::FileDone>();
  EXPECT_EQ(done.id, "held");
  EXPECT_EQ(bytes_of(inbox() / "held.bin"), content);
  EXPECT_TRUE(eventually([&] { return descriptors_on(inbox() / "held.bin") == 0; }));
}

// However a transfer ends while a flush of its file is held, the file goes
// and is reported once; its descriptor stays with the flush until it returns
// (never closed under it), then it is closed.
TEST_F(BackgroundFlushTest, TransferEndingWhileAFlushIsHeld) {
  struct Case {
    End end;
    std::string name;
    std::string reason;
  } cases[] = {
      {End::peer_cancels, "cancelled.bin", "对方已取消"},
      {End::wrong_digest, "digest.bin", "校验失败"},
      {End::connection_drops, "dropped.bin", "连接断开"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer& p = connect("Phone " + c.name);
    const std::string id = "id-" + c.name;
    const fs::path file = inbox() / c.name;
    flushes->close_gate();
    const int before = flushes->started();
    start(p, id, c.name, 8, 4);
    ASSERT_TRUE(eventually([&] { return flushes->started() == before + 1; }));

    end_transfer(p, c.end, id, 4);
    if (c.end != End::wrong_digest) {
      // The file is gone at once; the held flush still has its descriptor.
      ASSERT_TRUE(eventually([&] { return !fs::exists(file); }));
      EXPECT_EQ(descriptors_on(file), 1);
    }
    flushes->open_gate();

    std::vector<Event> events;
    if (c.end == End::connection_drops) {
      events = outcomes_of(events_through_disconnect(), id);
    } else {
      sync(p);
      events = outcomes_of(events_so_far(), id);
    }
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ev::FileFailed>(events[0]));
    EXPECT_EQ(std::get<ev::FileFailed>(events[0]).reason, c.reason);
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
    EXPECT_TRUE(eventually([&] { return descriptors_on(file) == 0; }));
  }
}

namespace {

// The same, with the received files' folder given little time to answer.
class SilentFolderTest : public ReceivePipelineTest {
 protected:
  SilentFolderTest() : SilentFolderTest(std::make_shared<FlushSeam>()) {}
  explicit SilentFolderTest(std::shared_ptr<FlushSeam> f)
      : ReceivePipelineTest(std::make_shared<DiskSeam>(),
                            [f](EngineOptions& o) {
                              o.sync_file = f->flusher(f);
                              o.timings.folder_answer = Millis(300);
                            }),
        flushes(std::move(f)) {}
  ~SilentFolderTest() override { flushes->open_gate(); }

  std::shared_ptr<FlushSeam> flushes;
};

}  // namespace

// A folder that stops answering (a network mount) at any step of a received
// file fails that file alone: the phone is told to stop sending it, the
// file goes once the folder answers again, and the session goes on with the
// phone's texts and pings. A slow disk that answers is never cut off.
TEST_F(SilentFolderTest, AFolderThatStopsAnsweringFailsItsFileAloneAndTheSessionGoesOn) {
  ScriptedPeer& p = connect();
  const std::string silent = folder_silent_text(h.engine->folder_place(inbox().string()));
  struct Case {
    const char* step;
    std::uint64_t pieces;  // offered
    std::uint64_t sent;    // sent before the end (or none when it never comes)
    bool end;
    bool hold_writes;
    bool hold_flush;
  } cases[] = {
      {"a chunk finds the queue full", 100, 8, false, true, false},
      {"the end waits for the queued chunks", 3, 3, true, true, false},
      {"the last flush", 2, 2, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string id = "s" + std::to_string(n++);
    const std::string name = id + ".bin";
    if (c.hold_writes) seam->close_gate();
    if (c.hold_flush) flushes->close_gate();
    offer(p, id, name, c.pieces * PIECE);
    crypto::Sha256 sent;
    for (std::uint64_t i = 0; i < c.sent; ++i) {
      crypto::Bytes bytes = piece(i);
      sent.update(bytes);
      chunk(p, id, i, std::move(bytes));
    }
    if (c.end) p.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", sent.finish_hex()}});

    WireMessage cancel = p.wait_for(
        [&](const WireMessage& m) { return proto::message_kind(m) == "file.cancel" && m.header["id"] == id; },
        "file.cancel " + id, Millis(10000));
    ev::FileFailed failed = h.wait_event<ev::FileFailed>();
    EXPECT_EQ(failed.id, id);
    EXPECT_EQ(failed.reason, silent);
    // The session goes on meanwhile, the folder still silent.
    p.send(clip_text_message("still here " + id));
    EXPECT_EQ(h.wait_event<ev::Clip>().content.text, "still here " + id);
    sync(p);

    seam->open_gate();
    flushes->open_gate();
    EXPECT_TRUE(gone_within(inbox() / name));
    EXPECT_TRUE(eventually([&] { return descriptors_on(inbox() / name) == 0; }));
  }

  // Slow, but answering: each write takes a third of the folder's time, the
  // whole file many times it.
  seam->set_delay(Millis(100));
  offer(p, "slow", "slow.bin", 8 * PIECE);
  crypto::Sha256 sent;
  for (std::uint64_t i = 0; i < 8; ++i) {
    crypto::Bytes bytes = piece(i);
    sent.update(bytes);
    chunk(p, "slow", i, std::move(bytes));
  }
  p.send(json::Value{{"t", "end"}, {"id", "slow"}, {"sha256", sent.finish_hex()}});
  ev::FileDone done = h.wait_event<ev::FileDone>(Millis(30000));
  EXPECT_EQ(done.id, "slow");
  EXPECT_EQ(fs::file_size(inbox() / "slow.bin"), 8 * PIECE);
}

namespace {

constexpr Millis SILENCE(600);  // the folders' silence time of the rows below

// An engine of its own for one row of a table: its disk's seams, the folder
// of received files as the file host sees it (every call there fails with
// `folder_error` while it is set), a folder silence time of SILENCE and a
// phone. The gates are opened before the engine stops.
class Rig {
 public:
  explicit Rig(std::uint64_t sync_bytes)
      : h([this, sync_bytes](EngineOptions& o) {
          o.write_chunk = disk->writer(disk);
          o.sync_file = flushes->flusher(flushes);
          o.timings.incoming_queue_bytes = 4 * PIECE;
          o.timings.incoming_sync_bytes = sync_bytes;
          o.timings.folder_answer = SILENCE;
        }) {
    h.set_settings([&](Settings& s) { s.download_dir = inbox().string(); });
    files::FaultHook hook = [error = folder_error, inbox = inbox().string()](files::FsCall, const std::string& path) {
      return path.starts_with(inbox) ? error->load() : 0;
    };
    set_pcfs_host(*h.engine, std::make_shared<files::PlainHost>(files::Disk(files::DriveMap::empty(), hook)));
    PeerIdentity id = PeerIdentity::fresh("Pixel", "android");
    h.add_peer(id);
    phone = std::make_unique<ScriptedPeer>(id);
    phone->connect(h.port());
    phone->client_handshake();
    EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, id.id);
  }
  ~Rig() {
    if (!release_at_end) return;
    disk->open_gate();
    flushes->open_gate();
  }

  fs::path inbox() const { return files.path() / "inbox"; }
  std::string silent() { return folder_silent_text(h.engine->folder_place(inbox().string())); }

  TempDir files;
  std::shared_ptr<DiskSeam> disk = std::make_shared<DiskSeam>();
  std::shared_ptr<FlushSeam> flushes = std::make_shared<FlushSeam>();
  std::shared_ptr<std::atomic<int>> folder_error = std::make_shared<std::atomic<int>>(0);
  EngineHarness h;
  std::unique_ptr<ScriptedPeer> phone;
  bool release_at_end = true;  // false: a held step outlives the engine
};

// The first fileDone or fileFailed of `id` within `limit`.
std::optional<Event> outcome_of(EngineHarness& h, const std::string& id, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Event> e = h.next_event(left);
    if (!e) return std::nullopt;
    if (auto* d = std::get_if<ev::FileDone>(&*e); d && d->id == id) return e;
    if (auto* f = std::get_if<ev::FileFailed>(&*e); f && f->id == id) return e;
  }
}

}  // namespace

// What the disk and the folder of a received file do, one row each, and what
// the file and the session come to. Slow is not silent: a flush that takes
// three times the silence time but moves lands the file whole, however it is
// under way at the end. Only the folder's silence or its error fails the
// file, and then that file alone ("无法写入：…", the phone told to stop
// sending it); whatever a step meets after the file was given up (a write's
// error) goes nowhere. A session stopped before a file's last flush ends
// reports the file and deletes it, however the flush ends.
TEST(ReceiveFromTheOutside, EachBehaviourOfTheDiskAndItsFolder) {
  // A range of one piece takes a quarter of the silence time.
  const double slow = static_cast<double>(PIECE) / (std::chrono::duration<double>(SILENCE).count() / 4);
  enum class Outcome { done, failed, rejected };
  struct Row {
    const char* behaviour;
    std::uint64_t pieces;       // offered
    std::uint64_t sent;         // sent; the end follows when all are
    std::uint64_t sync_pieces;  // a flush beside the writes every this many pieces; 0: none
    std::function<void(Rig&)> before;  // before the offer
    std::function<void(Rig&)> after;   // after the phone sent what it sends
    Outcome outcome;
    std::function<std::string(Rig&)> reason;  // of a failure or a refusal
    bool goes_on;  // the session goes on: the phone was told, and its texts still come
  };
  const auto text = [](std::string t) { return [t](Rig&) { return t; }; };
  const auto silent = [](Rig& r) { return r.silent(); };
  const Row rows[] = {
      {"a last flush that is slow but moves, three times the silence time", 12, 12, 0,
       [&](Rig& r) { r.flushes->set_rate(slow); }, nullptr, Outcome::done, nullptr, true},
      {"a flush beside the writes that is slow but moves, under way at the end", 12, 12, 10,
       [&](Rig& r) { r.flushes->set_rate(slow); }, nullptr, Outcome::done, nullptr, true},
      {"a flush beside the writes that is slow but moves, the network far ahead of it", 24, 24, 8,
       [&](Rig& r) { r.flushes->set_rate(slow); }, nullptr, Outcome::done, nullptr, true},
      {"a write held past the silence time, then failing (EIO)", 100, 8, 0,
       [](Rig& r) { r.disk->close_gate(); },
       [](Rig& r) {
         ASSERT_TRUE(gone_within(r.inbox() / "a.bin"));  // given up
         r.disk->fail_from(0, EIO);
         r.disk->open_gate();
         ASSERT_TRUE(eventually([&] { return descriptors_on(r.inbox() / "a.bin") == 0; }));  // the write returned
       },
       Outcome::failed, silent, true},
      {"the download folder gone: every call there fails (ENOTCONN)", 2, 0, 0,
       [](Rig& r) { *r.folder_error = ENOTCONN; }, nullptr, Outcome::rejected,
       text(folder_error_text(ENOTCONN)), true},
      {"the last flush held, the session stopped, then the flush failing", 2, 2, 0,
       [](Rig& r) { r.flushes->close_gate(); },
       [](Rig& r) {
         ASSERT_TRUE(eventually([&] { return r.flushes->started() == 1; }));
         auto stopped = std::async(std::launch::async, [&] { return shutdown_sessions(*r.h.engine, Millis(10000)); });
         EXPECT_TRUE(stopped.get());
         r.flushes->fail_with(EIO);
         r.flushes->open_gate();
       },
       Outcome::failed, text("连接断开"), false},
      {"a write failing (ENOSPC)", 10, 10, 0, [](Rig& r) { r.disk->fail_from(2, ENOSPC); }, nullptr,
       Outcome::failed, text(folder_error_text(ENOSPC)), true},
      {"a flush beside the writes failing (EIO), the last one not", 6, 6, 2,
       [](Rig& r) { r.flushes->fail_once(EIO); }, nullptr, Outcome::failed, text(folder_error_text(EIO)), true},
      {"the last flush failing (EIO)", 3, 3, 0, [](Rig& r) { r.flushes->fail_with(EIO); }, nullptr,
       Outcome::failed, text(folder_error_text(EIO)), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    Rig r(row.sync_pieces ? row.sync_pieces * PIECE : std::uint64_t(1) << 40);
    ScriptedPeer& p = *r.phone;
    const fs::path file = r.inbox() / "a.bin";
    if (row.before) row.before(r);
    p.send(json::Value{{"t", "file.offer"}, {"id", "f"}, {"name", "a.bin"}, {"size", row.pieces * PIECE}});
    WireMessage answer = p.wait_for(
        [](const WireMessage& m) {
          const std::string kind = proto::message_kind(m);
          return (kind == "file.accept" || kind == "file.reject") && m.header["id"] == "f";
        },
        "the answer to the offer");
    if (row.outcome == Outcome::rejected) {
      EXPECT_EQ(answer.header, (json::Value{{"t", "file.reject"}, {"id", "f"}, {"error", row.reason(r)}}));
      EXPECT_FALSE(fs::exists(file));
      // The user at this PC is told as well, with the same cause.
      std::optional<Event> outcome = outcome_of(r.h, "f", Millis(30000));
      ASSERT_TRUE(outcome && std::holds_alternative<ev::FileFailed>(*outcome)) << "the user was not told";
      EXPECT_EQ(std::get<ev::FileFailed>(*outcome).reason, row.reason(r));
      EXPECT_TRUE(std::get<ev::FileFailed>(*outcome).incoming);
    } else {
      ASSERT_EQ(proto::message_kind(answer), "file.accept");
      crypto::Bytes content;
      for (std::uint64_t i = 0; i < row.sent; ++i) {
        crypto::Bytes bytes = piece(i);
        content.insert(content.end(), bytes.begin(), bytes.end());
        send_piece(p, i, std::move(bytes));
      }
      if (row.sent == row.pieces) p.send(json::Value{{"t", "end"}, {"id", "f"}, {"sha256", crypto::sha256_hex(content)}});
      if (row.after) row.after(r);
      std::optional<Event> outcome = outcome_of(r.h, "f", Millis(30000));
      ASSERT_TRUE(outcome) << "no outcome";
      if (row.outcome == Outcome::done) {
        ASSERT_TRUE(std::holds_alternative<ev::FileDone>(*outcome)) << std::get<ev::FileFailed>(*outcome).reason;
        EXPECT_EQ(std::get<ev::FileDone>(*outcome).name, "a.bin");
        EXPECT_EQ(file_bytes(file), content);
      } else {
        ASSERT_TRUE(std::holds_alternative<ev::FileFailed>(*outcome));
        EXPECT_EQ(std::get<ev::FileFailed>(*outcome).reason, row.reason(r));
        EXPECT_TRUE(gone_within(file));
      }
      EXPECT_TRUE(eventually([&] { return descriptors_on(file) == 0; }));
    }
    if (!row.goes_on) continue;
    if (row.outcome != Outcome::done) {
      EXPECT_TRUE(row.reason(r).starts_with("无法写入：")) << row.reason(r);
    }
    // The phone's texts still come, and nothing else comes of the file.
    p.send(clip_text_message("still here"));
    std::vector<Event> later;
    for (;;) {
      std::optional<Event> e = r.h.next_event();
      ASSERT_TRUE(e) << "the text did not come";
      later.push_back(std::move(*e));
      if (auto* clip = std::get_if<ev::Clip>(&later.back())) {
        EXPECT_EQ(clip->content.text, "still here");
        break;
      }
    }
    p.send(json::Value{{"t", "ping"}});
    p.wait_for("pong");
    while (auto e = r.h.next_event(Millis(200))) later.push_back(std::move(*e));
    for (const Event& e : later) {
      EXPECT_FALSE(std::holds_alternative<ev::PeerDisconnected>(e));
      EXPECT_FALSE(std::holds_alternative<ev::FileFailed>(e) || std::holds_alternative<ev::FileDone>(e))
          << "a second outcome";
    }
    if (row.outcome == Outcome::failed) {
      const auto& got = p.received();
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const WireMessage& m) {
        return m.header == json::Value{{"t", "file.cancel"}, {"id", "f"}};
      })) << "the phone was not told";
    }
  }
}

// The jobs of a received file may outlive the engine and its runtime (a write
// stuck on a mount returns when it returns): a step released after the
// runtime is gone, with its result or its error, touches nothing that went
// with it (the sanitizer build reports any such touch) and still closes the
// file.
TEST(ReceiveFromTheOutside, DiskStepsReleasedAfterTheRuntimeIsGone) {
  enum class Step { write, flush_beside, last_flush };
  struct Case {
    const char* name;
    Step step;
    int err;
  } cases[] = {
      {"a write that fails", Step::write, EIO},
      {"a write that returns", Step::write, 0},
      {"a flush beside the writes that fails", Step::flush_beside, EIO},
      {"the last flush, failing", Step::last_flush, EIO},
      {"the last flush, returning", Step::last_flush, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<Rig>(2 * PIECE);
    std::shared_ptr<DiskSeam> disk = rig->disk;
    std::shared_ptr<FlushSeam> flushes = rig->flushes;
    TempDir keep;  // the folder outlives the rig, so the file is seen closed
    rig->h.set_settings([&](Settings& s) { s.download_dir = keep.path().string(); });
    const fs::path file = keep.path() / "a.bin";
    ScriptedPeer& p = *rig->phone;
    // Four pieces start the writes; the last flush needs the end.
    const std::uint64_t pieces = c.step == Step::last_flush ? 1 : 8;
    const std::uint64_t sent = c.step == Step::last_flush ? 1 : 4;
    if (c.step == Step::write) disk->close_gate();
    if (c.step != Step::write) flushes->close_gate();
    p.send(json::Value{{"t", "file.offer"}, {"id", "f"}, {"name", "a.bin"}, {"size", pieces * PIECE}});
    p.wait_for("file.accept");
    crypto::Sha256 hash;
    for (std::uint64_t i = 0; i < sent; ++i) {
      crypto::Bytes bytes = piece(i);
      hash.update(bytes);
      send_piece(p, i, std::move(bytes));
    }
    if (c.step == Step::last_flush) p.send(json::Value{{"t", "end"}, {"id", "f"}, {"sha256", hash.finish_hex()}});
    if (c.step == Step::write) {
      ASSERT_TRUE(eventually([&] { return disk->started() == 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return flushes->started() == 1; }));
    }

    rig->phone->close();
    rig->release_at_end = false;
    rig.reset();  // the engine and its runtime go, the step still held
    if (c.err) {
      disk->fail_from(0, c.err);
      flushes->fail_with(c.err);
    }
    disk->open_gate();
    flushes->open_gate();
    EXPECT_TRUE(eventually([&] { return descriptors_on(file) == 0; }, Millis(10000)));
  }
}
