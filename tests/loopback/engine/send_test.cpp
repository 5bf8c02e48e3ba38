// Files this PC sends: offers, the peer's answers, the stream with resume and
// digest, cancellation, and the one outcome every transfer ends with.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/engine/transfer.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

// Adds to the transfer fixture helpers that offer a file, gather the events of one transfer up to
// its outcome, and look into the engine's table of offers still waiting for an answer; each test
// connects its own scripted peer first.
class SendTest : public TransferTest {
 protected:
  // Offers `path` to `peer` and returns the offer as the peer sees it.
  FileOffer offer(ScriptedPeer& peer, const std::filesystem::path& path,
                  std::optional<std::string> dir = std::nullopt, std::optional<std::string> album = std::nullopt) {
    // The id the engine returns is checked against the offer the peer receives, so later steps can
    // key everything on o.id.
    std::string id = h.run(send_file(h.engine, peer.identity().id, path.string(), dir, album));
    FileOffer o = expect_offer(peer);
    EXPECT_EQ(o.id, id);
    return o;
  }

  // Events up to the transfer's outcome: the progress events and the outcome.
  struct Outcome {
    std::vector<ev::FileProgress> progress;
    // When outcome_of returns, exactly one of done and failed is set; progress holds only this
    // transfer's events, in the order they came.
    std::optional<ev::FileDone> done;
    std::optional<ev::FileFailed> failed;
  };
  // Reads events one at a time and skips those about other transfers. It throws Error when
  // next_event yields nothing, so a transfer that never ends fails the test instead of hanging it.
  Outcome outcome_of(const std::string& id) {
    Outcome out;
    for (;;) {
      auto e = h.next_event();
      if (!e) throw Error("no outcome for " + id);
      if (auto* p = std::get_if<ev::FileProgress>(&*e); p && p->id == id) out.progress.push_back(*p);
      if (auto* d = std::get_if<ev::FileDone>(&*e); d && d->id == id) {
        out.done = *d;
        return out;
      }
      if (auto* f = std::get_if<ev::FileFailed>(&*e); f && f->id == id) {
        out.failed = *f;
        return out;
      }
    }
  }
  // The failure reason of the transfer `id`; fails the test on success.
  std::string failure_of(const std::string& id) {
    Outcome o = outcome_of(id);
    EXPECT_FALSE(o.done) << id;
    // On success the EXPECT above has already failed the test, and an empty string is returned.
    return o.failed ? o.failed->reason : std::string();
  }
  bool offer_pending(const std::string& id) {
    // Looks the id up in the engine's outgoing offers under their lock; an answered, rejected or
    // failed offer must be gone from there.
    return h.engine->outgoing_offers.with([&](auto& o) { return o.count(id) > 0; });
  }
};

}  // namespace

TEST_F(SendTest, FileCrossesWithDigestAndBoundedProgress) {
  ScriptedPeer& phone = connect();
  auto path = make_file("photo.jpg", 262145);
  FileOffer o = offer(phone, path, std::string("D:\\pics"), std::string("Zelto"));
  EXPECT_EQ(o.name, "photo.jpg");
  EXPECT_EQ(o.size, 262145u);
  EXPECT_EQ(o.dir, "D:\\pics");
  EXPECT_EQ(o.album, "Zelto");
  EXPECT_FALSE(o.message.header.contains("mtime"));
  // The resume key names this version of the file: path, size and mtime.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Milliseconds from the stat time, e.g. 5 s and 250,000,000 ns give 5250. The expected key
  // hashes path, decimal size and this value joined by NUL bytes.
  std::uint64_t mtime = std::uint64_t(st.st_mtim.tv_sec) * 1000 + std::uint64_t(st.st_mtim.tv_nsec) / 1000000;
  EXPECT_EQ(o.resume, crypto::sha256_hex(crypto::as_bytes(path.string() + '\0' + "262145" + '\0' + std::to_string(mtime))));

  ReceivedFile r = accept_offer(phone, o);
  // 262145 bytes are one full 262144-byte chunk plus one byte, hence two chunks.
  EXPECT_EQ(r.chunks, 2u);
  EXPECT_EQ(r.content, bytes_of(path));
  Outcome out = outcome_of(o.id);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.done->name, "photo.jpg");
  EXPECT_EQ(out.done->path, std::nullopt);
  EXPECT_FALSE(out.done->incoming);
  ASSERT_FALSE(out.progress.empty());
  // Progress events are capped at 50 and the last one reports the whole size for an outgoing
  // transfer.
  EXPECT_LE(out.progress.size(), 50u);
  EXPECT_EQ(out.progress.back().done, 262145u);
  EXPECT_EQ(out.progress.back().total, 262145u);
  EXPECT_FALSE(out.progress.back().incoming);
  EXPECT_FALSE(offer_pending(o.id));
}

TEST_F(SendTest, ProgressIsLimitedToFiftySteps) {
  ScriptedPeer& phone = connect();
  auto path = make_file("big.bin", 100 * 262144 + 3);
  FileOffer o = offer(phone, path);
  ReceivedFile r = accept_offer(phone, o);
  // 100 full chunks plus 3 bytes make 101 chunks, yet exactly 50 progress steps arrive, each
  // further along than the one before.
  EXPECT_EQ(r.chunks, 101u);
  Outcome out = outcome_of(o.id);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.progress.size(), 50u);
  for (std::size_t i = 1; i < out.progress.size(); ++i) EXPECT_GT(out.progress[i].done, out.progress[i - 1].done);
}

TEST_F(SendTest, EmptyFile) {
  ScriptedPeer& phone = connect();
  auto path = make_file("empty.txt", 0);
  FileOffer o = offer(phone, path);
  EXPECT_EQ(o.size, 0u);
  ReceivedFile r = accept_offer(phone, o);
  // An empty file sends no chunk at all, only an end whose digest is that of empty input, and
  // raises no progress event.
  EXPECT_EQ(r.chunks, 0u);
  EXPECT_EQ(r.sha256, crypto::sha256_hex(crypto::Bytes{}));
  Outcome out = outcome_of(o.id);
  EXPECT_TRUE(out.done);
  EXPECT_TRUE(out.progress.empty());
}

TEST_F(SendTest, ResumeFromWhatThePeerHas) {
  ScriptedPeer& phone = connect();
  auto path = make_file("doc.pdf", 600000);
  crypto::Bytes all = bytes_of(path);
  struct Case {
    std::uint64_t have;
    std::uint64_t chunks;  // the peer's helper checks the digest of the whole file
  } cases[] = {{600000, 0}, {600001, 3}, {300000, 2}, {1, 3}, {0, 3}};
  for (const auto& c : cases) {
    FileOffer o = offer(phone, path);
    // The prefix is cut to the file's length, then padded with zeros when have is larger, so the
    // peer claims more bytes than exist.
    crypto::Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.have, all.size())));
    if (c.have > all.size()) prefix.resize(c.have, 0);  // more than the file: ignored by the sender
    ReceivedFile r = accept_offer(phone, o, prefix);
    EXPECT_EQ(r.chunks, c.chunks) << c.have;
    EXPECT_EQ(r.content, all) << c.have;
    EXPECT_TRUE(outcome_of(o.id).done) << c.have;
  }
}

TEST_F(SendTest, AStreamingReceiverGetsALargeFileChunkByChunk) {
  ScriptedPeer& phone = connect();
  phone.set_recording(false);
  auto path = make_file("video.mp4", 20 * 262144 + 5);
  FileOffer o = offer(phone, path);
  crypto::Sha256 got;
  std::uint64_t bytes = 0;
  std::size_t largest = 0;
  // Each chunk is hashed and measured as it arrives: 20·262144+5 bytes give 20 full chunks and a
  // 5-byte one, so 21 chunks, the largest 262144 bytes.
  StreamedFile r = accept_offer_into(phone, o, [&](crypto::ByteView chunk) {
    got.update(chunk);
    bytes += chunk.size();
    largest = std::max(largest, chunk.size());
  }, std::nullopt, Millis(30000));
  EXPECT_EQ(r.chunks, 21u);
  EXPECT_EQ(bytes, 20u * 262144 + 5);
  EXPECT_EQ(largest, 262144u);
  const std::string digest = crypto::sha256_hex(bytes_of(path));
  EXPECT_EQ(r.sha256, digest);
  EXPECT_EQ(got.finish_hex(), digest);
  EXPECT_TRUE(outcome_of(o.id).done);
}

TEST_F(SendTest, FileShorterThanHaveIsSentWhole) {
  ScriptedPeer& phone = connect();
  auto path = make_file("shrinks.bin", 500000);
  FileOffer o = offer(phone, path);
  // The file is rewritten to 1000 bytes after the offer, so the accept's have of 400000 lies past
  // its new end.
  make_file("shrinks.bin", 1000);  // shorter than "have" by the time the stream opens it
  phone.send(json::Value{{"t", "file.accept"}, {"id", o.id}, {"have", 400000}});
  // The stream restarts at seq 0 and the single chunk carries all 1000 bytes of the current file.
  WireMessage chunk = phone.expect("chunk");
  EXPECT_EQ(chunk.header["seq"], 0);
  EXPECT_EQ(chunk.payload, bytes_of(path));
  EXPECT_EQ(phone.expect("end").header["sha256"], crypto::sha256_hex(bytes_of(path)));
  EXPECT_TRUE(outcome_of(o.id).done);
}

TEST_F(SendTest, RejectFailsTheTransferAndTheJob) {
  ScriptedPeer& phone = connect();
  auto path = make_file("a.txt", 10);
  FileJob job = h.run(send_file_job(h.engine, phone.identity().id, path.string(), std::nullopt, std::nullopt));
  // The job's id is 16 characters and already counts as a started transfer before the peer sees
  // the offer.
  ASSERT_EQ(job.id.size(), 16u);
  EXPECT_TRUE(h.engine->started_transfers.with([&](auto& s) { return s.count(job.id) > 0; }));
  FileOffer o = expect_offer(phone);
  EXPECT_EQ(o.id, job.id);
  reject_offer(phone, o, std::string("no thanks"));
  // The failure carries the engine's own fixed reason, not the text the peer sent with its reject.
  EXPECT_EQ(failure_of(o.id), "对方拒绝");
  // The job's outcome channel reports the same failure as the event, within two seconds.
  auto result = job.outcome.blocking_recv_for(2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result.value->ok);
  EXPECT_EQ(result.value->error, "对方拒绝");
  EXPECT_FALSE(offer_pending(o.id));
}

TEST_F(SendTest, JobLearnsTheSuccess) {
  ScriptedPeer& phone = connect();
  auto path = make_file("a.txt", 10);
  FileJob job = h.run(send_file_job(h.engine, phone.identity().id, path.string(), std::nullopt, std::nullopt));
  receive_file(phone);
  auto result = job.outcome.blocking_recv_for(2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result.value->ok);
  // A sent file reports no local path, unlike a received one.
  EXPECT_EQ(result.value->path, std::nullopt);
}

TEST_F(SendTest, AnotherPeerCannotAcceptOrRejectAnOffer) {
  ScriptedPeer& phone = connect("Pixel");
  ScriptedPeer& other = connect("Other");
  auto path = make_file("secret.txt", 1000);
  FileOffer o = offer(phone, path);

  // An accept and a reject for the offer from a peer it was not made to are both ignored: nothing
  // is streamed to that peer, the offer stays pending and no event is raised.
  other.send(json::Value{{"t", "file.accept"}, {"id", o.id}});
  other.send(json::Value{{"t", "file.reject"}, {"id", o.id}});
  sync(other);
  other.expect_silence(200ms);  // nothing was streamed to it
  EXPECT_TRUE(offer_pending(o.id));
  h.expect_no_event(100ms);

  ReceivedFile r = accept_offer(phone, o);
  EXPECT_EQ(r.content, bytes_of(path));
  EXPECT_TRUE(outcome_of(o.id).done);
}

TEST_F(SendTest, CancelOnThisSideStopsTheStream) {
  ScriptedPeer& phone = connect();
  auto path = make_file("a.bin", 1000000);
  FileOffer o = offer(phone, path);
  // Marking the id cancelled before the accept makes the stream send file.cancel before any chunk;
  // afterwards the id is removed from the set again.
  h.engine->cancelled_transfers.with([&](auto& c) { c.insert(o.id); });
  phone.send(json::Value{{"t", "file.accept"}, {"id", o.id}});
  WireMessage cancel = phone.expect("file.cancel");  // before any chunk
  EXPECT_EQ(cancel.header, (json::Value{{"t", "file.cancel"}, {"id", o.id}}));
  EXPECT_EQ(failure_of(o.id), "已取消");
  EXPECT_FALSE(h.engine->cancelled_transfers.with([&](auto& c) { return c.count(o.id) > 0; }));
}

TEST_F(SendTest, OfferErrors) {
  ScriptedPeer& phone = connect();
  const std::string peer = phone.identity().id;
  auto file = make_file("a.txt", 3);
  std::filesystem::create_directory(files.path() / "folder");
  std::filesystem::create_symlink(file, files.path() / "link.txt");
  ASSERT_EQ(::mkfifo((files.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, peer, error;
  } cases[] = {
      {(files.path() / "folder").string(), peer, "not a file"},
      {(files.path() / "link.txt").string(), peer, "not a file"},
      {(files.path() / "fifo").string(), peer, "not a file"},
      {(files.path() / "missing").string(), peer, "No such file or directory (os error 2)"},
      {file.string(), "0123456789abcdef", "peer not connected"},
  };
  for (const auto& c : cases) {
    // Both entry points are tried per case: send_file fails with the error, send_file_job returns
    // an empty id and delivers the error on its outcome.
    auto f = h.start(send_file(h.engine, c.peer, c.path, std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(f), c.error) << c.path;
    FileJob job = h.run(send_file_job(h.engine, c.peer, c.path, std::nullopt, std::nullopt));
    EXPECT_EQ(job.id, "");
    auto result = job.outcome.blocking_recv_for(1s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value->error, c.error);
  }
  phone.expect_silence(100ms);
  // No failed case leaves an offer behind.
  EXPECT_TRUE(h.engine->outgoing_offers.with([](auto& o) { return o.empty(); }));
}

TEST_F(SendTest, SpecialFileInPlaceOfTheOfferedOneIsNotRead) {
  ScriptedPeer& phone = connect();
  auto path = make_file("swap.txt", 10);
  FileOffer o = offer(phone, path);
  std::filesystem::remove(path);
  // The FIFO has no writer, so opening it for reading could block; the stream must refuse it as
  // "not a file" and never send a chunk.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // nobody ever writes to it
  phone.send(json::Value{{"t", "file.accept"}, {"id", o.id}});
  EXPECT_EQ(failure_of(o.id), "not a file");
  sync(phone);
  for (const auto& m : phone.received()) EXPECT_NE(proto::message_kind(m), "chunk");
}

TEST_F(SendTest, SessionEndFailsUnansweredOffersAtOnce) {
  ScriptedPeer& phone = connect();
  auto path = make_file("a.txt", 10);
  FileJob job = h.run(send_file_job(h.engine, phone.identity().id, path.string(), std::nullopt, std::nullopt));
  expect_offer(phone);
  // Closing the session fails the unanswered offer at once with a single FileFailed, and the job
  // learns the same reason.
  phone.close();
  auto failed = h.expect_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, job.id);
  EXPECT_EQ(failed.name, "a.txt");
  EXPECT_EQ(failed.reason, "连接断开");
  h.expect_event<ev::PeerDisconnected>();
  auto result = job.outcome.blocking_recv_for(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.value->error, "连接断开");
  EXPECT_FALSE(offer_pending(job.id));
  h.expect_no_event(200ms);  // exactly one outcome
}

TEST_F(SendTest, SessionEndMidStreamFailsTheTransferOnce) {
  ScriptedPeer& phone = connect();
  // 160 chunks keep the stream running long enough for the close to land mid-transfer.
  auto path = make_file("big.bin", 160 * 262144);
  FileOffer o = offer(phone, path);
  phone.send(json::Value{{"t", "file.accept"}, {"id", o.id}});
  phone.expect("chunk");
  phone.close();
  // The disconnect and the failure come in either order; nothing else follows.
  int disconnects = 0, failures = 0;
  // Events are drained until one second passes with none; no FileDone may appear among them.
  while (auto e = h.next_event(1000ms)) {
    if (std::holds_alternative<ev::PeerDisconnected>(*e)) ++disconnects;
    if (auto* f = std::get_if<ev::FileFailed>(&*e)) {
      ++failures;
      EXPECT_EQ(f->id, o.id);
      EXPECT_EQ(f->reason, "连接断开");
    }
    EXPECT_FALSE(std::holds_alternative<ev::FileDone>(*e));
  }
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(failures, 1);
}

// An offer that could not be queued is an error, also when the session's end
// has already taken (and failed) it while the send waited for room.
TEST_F(SendTest, OfferThatWasNeverQueuedFails) {
  ScriptedPeer& phone = connect();
  const std::string peer = phone.identity().id;
  // The session's sender is swapped for one whose queue is full and never
  // drained, so the offer waits for room until the test closes it.
  auto [full, never_drained] = rt::make_session_queue<WireMessage>(h.engine->executor(), 1);
  ASSERT_TRUE(full.try_send(WireMessage(json::Value{{"t", "filler"}})));
  h.engine->sessions.with([&](auto& s) { s.at(peer).sender = full; });

  auto path = make_file("a.txt", 10);
  auto f = h.start(send_file(h.engine, peer, path.string(), std::nullopt, std::nullopt));
  std::string id;
  // Polls up to 500 times at 10 ms, about 5 s, for the offer to appear in the outgoing table.
  for (int i = 0; i < 500 && id.empty(); ++i) {
    id = h.engine->outgoing_offers.with([](auto& o) { return o.empty() ? std::string() : o.begin()->first; });
    if (id.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(id.empty());
  phone.close();
  auto failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, id);
  EXPECT_EQ(failed.reason, "连接断开");
  // The session's end has failed the transfer, yet send_file is still blocked on the full queue.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);  // still waiting for room
  never_drained.close();
  // Closing the queue's receiving side ends the wait, and send_file fails with "peer
  // disconnected".
  EXPECT_EQ(error_of(f), "peer disconnected");
  EXPECT_FALSE(offer_pending(id));
}
