#pragma once
// The disk side of one incoming file: its chunks are hashed and written in
// arrival order off the engine thread, by two jobs (one hashes, on the
// blocking pool; one writes, on the outside pool in the share of the file's
// folder, which may be a mount that stops answering), each taking the chunks
// in order, so the session goes on reading and opening frames meanwhile. The
// chunks waiting for either job are bounded in bytes; a session that would
// exceed the bound waits for room, and since it reads nothing meanwhile, TCP
// slows the sender down.
// Written bytes are handed to the disk as they accumulate and flushed every
// few dozen MiB by a third job beside the writes, so the flush at the end of
// the file (a job of the writer too) waits for the last stretch only.
//
// Slow is not silent: every write that returns, every write-back started and
// every range of a flush is an answer of the disk (one rt::Heard for the
// file). A flush goes range by range, each sized to take a small part of the
// silence time at the rate the disk showed, so a disk that takes data at any
// rate answers well within it; whoever waits on the file (push, drain,
// finish) gives up only when the disk has answered nothing for the silence
// time.
//
// The jobs may outlive the session, the engine and the runtime (a write stuck
// on a mount returns when it returns): they hold the writer, post only to a
// LastingExecutor and to the outside pool's place, and what they meet after
// the writer was stopped (a write's error, the descriptor) is dropped or let
// go of on the file's place, never reported to anyone.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/crypto.hpp"
#include "core/engine/buffer_bin.hpp"
#include "core/engine/engine.hpp"
#include "core/rt/consumer.hpp"
#include "core/rt/job_count.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/silence.hpp"

namespace zelto {

class IncomingWriter : public rt::detail::ConsumerBase, public std::enable_shared_from_this<IncomingWriter> {
 public:
  // Takes `fd` (the created file). Hashing runs on `cpu` (a LastingExecutor);
  // writes, flushes, the close and the removal of the file on `disk`, the
  // share of the file's folder. `write` does the writing (write(2) when
  // empty); chunks written and hashed go to `spare` for reuse. Every
  // `sync_every` bytes written, the file is flushed beside the writes, range
  // by range through `sync` (see FileSync; sync_file_range(2) and fdatasync(2)
  // when empty), each range sized to take about an eighth of `silence` at the
  // rate seen. A removal of the file is counted in `removals` until it is done.
  IncomingWriter(rt::Executor cpu, rt::OutsideWork::executor_type disk, int fd, std::size_t limit, ChunkWrite write,
                 std::shared_ptr<BufferBin> spare = {}, std::uint64_t sync_every = std::uint64_t(32) << 20,
                 FileSync sync = {}, std::shared_ptr<rt::JobCount> removals = {},
                 rt::Duration silence = std::chrono::seconds(5));
  ~IncomingWriter();
  IncomingWriter(const IncomingWriter&) = delete;
  IncomingWriter& operator=(const IncomingWriter&) = delete;

  // done: the step is done; failed: a write or a flush failed (error()), or
  // the writer was stopped; silent: the disk has answered nothing for
  // `silence` (its folder does not answer).
  enum class Waited { done, failed, silent };
  // Engine thread, one caller at a time. Waits while the queued chunks and
  // this one would exceed the bound (an empty queue always takes a chunk),
  // and once it has waited, until half the bound is free; then queues it.
  // The chunk is dropped unless done. The chunk is chunk[at, end): the record
  // it arrived in, its header left in front, so its bytes are never moved on
  // their way to the disk.
  net::awaitable<Waited> push(proto::Bytes chunk, std::size_t at, rt::Duration silence);
  // Engine thread. Waits until every queued chunk is hashed and written and a
  // flush under way has ended, as push does.
  net::awaitable<Waited> drain(rt::Duration silence);
  // Engine thread, after a successful drain: flushes what the file still
  // holds to its disk and then dates it `mtime` (Unix milliseconds; date
  // errors are ignored), as a job of this writer: in its folder's share, but
  // never refused for the jobs already there. Waits as push does.
  net::awaitable<Waited> finish(std::optional<std::uint64_t> mtime, rt::Duration silence);

  // The errno value of the first failed write or flush, if any.
  std::optional<int> error();
  // After a successful drain: the digest of everything written.
  std::string finish_hex();

  // Drops the queued chunks and ends the jobs; the file is closed on the
  // disk's side, once no job uses it. What a job meets later (an error of a
  // write still under way) is dropped. Any thread.
  void stop();
  // Removes the file, on the disk's side (also after the outside pool was
  // closed); `counted` is held until it is done. Any thread.
  void remove_file(std::string path, std::shared_ptr<void> counted = {});

 private:
  struct Queued {
    proto::Bytes bytes;
    std::size_t at = 0;  // where the chunk starts in `bytes`
    std::size_t size = 0;
    bool hashed = false;
    bool written = false;
  };

  // With `m` held: starts each idle job that has at least `least` chunks
  // waiting for it.
  void start_jobs(std::size_t least);
  // Moves the freed chunk's bytes to `spent`, to be freed after the lock.
  void pop_finished(proto::Bytes& spent);
  bool idle() const { return !hashing_ && !writing_ && !syncing_ && !finishing_; }
  // Room enough for a session that waits to go on (a drain waits for an
  // empty queue): the jobs wake the consumer only then, and when they end.
  bool has_room() const { return queue_.empty() || queued_bytes_ <= limit_ / 2; }
  // A job is using the file.
  bool fd_busy() const { return writing_ || syncing_ || finishing_; }
  // A job finds no more work: `running` is its flag.
  void end_job(bool& running);
  // With `m` held: closes the file on the disk's side once no job uses it.
  void close_when_free();
  // With `m` held: a write or a flush failed with `err`. Kept for the session
  // unless the writer was stopped (then nobody asks for it any more).
  void failed(int err);
  // Waits for `ready` as push and drain do (see there).
  net::awaitable<Waited> wait_for_disk(std::function<std::optional<bool>()> ready, rt::Duration silence);

  void hash_job();
  void write_job();
  // The write job, after each write: starts the write-back of what gathered.
  void write_behind(int fd, std::size_t n);
  // With `m` held, by the write job: flushes the file in the background
  // every `sync_every_` bytes, one flush at a time.
  void start_sync();
  void flush_job(bool last, std::optional<std::uint64_t> mtime);
  // A flush job: bytes [from, to) range by range, and when `last` then what
  // else the file holds. 0 or the errno value of the first failure.
  int flush(int fd, std::uint64_t from, std::uint64_t to, bool last);

  const rt::Executor cpu_;
  const rt::OutsideWork::executor_type disk_;
  const std::shared_ptr<rt::JobCount> removals_;
  int fd_;
  const std::size_t limit_;
  const ChunkWrite write_;
  const std::shared_ptr<BufferBin> spare_;
  const std::uint64_t sync_every_;
  const FileSync sync_;
  const rt::Duration silence_;

  // When the disk last answered: a write returned, a write-back was started,
  // a range was flushed, a job of the file started, or the session found it
  // with nothing to do. Any thread.
  rt::Heard heard_;

  // Under `m` (the ConsumerBase mutex) unless noted.
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t hash_next_ = 0;   // index in queue_ of the next chunk to hash
  std::size_t write_next_ = 0;  // index in queue_ of the next chunk to write
  bool hashing_ = false;
  bool writing_ = false;
  bool stopped_ = false;
  bool waited_ = false;  // the session found the queue full and waits for room
  std::optional<int> error_;
  crypto::Sha256 hash_;  // used by the hash job alone while it runs
  bool syncing_ = false;
  bool finishing_ = false;  // the last flush is under way
  bool finished_ = false;   // and has ended well
  std::uint64_t synced_ = 0;   // written bytes when the last flush beside the writes began
  std::uint64_t flushed_ = 0;  // bytes the flushes have taken to the disk
  // Used by the flush jobs alone (one at a time): the bytes of a range.
  std::uint64_t range_;
  // Used by the write job alone: bytes written, and how far their write-back
  // was started. Read by the last flush, which starts after the writes.
  std::uint64_t written_ = 0;
  std::uint64_t writing_back_ = 0;
};

}  // namespace zelto
