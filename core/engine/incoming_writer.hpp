#pragma once
// The disk side of one incoming file: its chunks are hashed and written in
// arrival order off the engine thread, by two jobs (one hashes, on the
// blocking pool; one writes, on the outside pool in the share of the file's
// folder, which may be a mount that stops answering), each taking the chunks
// in order, so the session goes on reading and opening frames meanwhile. The chunks waiting for either job
// are bounded in bytes; a session that would exceed the bound waits for room,
// and since it reads nothing meanwhile, TCP slows the sender down.
// Written bytes are handed to the disk as they accumulate and flushed every
// few dozen MiB by a third job beside the writes, so the flush at the end of
// the file waits for the last stretch only, not for the whole file.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/crypto.hpp"
#include "core/engine/buffer_bin.hpp"
#include "core/engine/engine.hpp"
#include "core/rt/consumer.hpp"
#include "core/rt/job_count.hpp"

namespace zelto {

class IncomingWriter : public rt::detail::ConsumerBase, public std::enable_shared_from_this<IncomingWriter> {
 public:
  // Takes `fd` (the created file). Hashing runs on `cpu`; writes, flushes,
  // the close and the removal of the file on `disk`. `write` does the
  // writing (write(2) when empty); `on_error` is told the text of the first
  // write error, on the disk job's thread. Chunks written and hashed go to
  // `spare` for reuse. Every `sync_every` bytes written, `sync` (fdatasync(2)
  // when empty) flushes the file beside the writes. A removal of the file is
  // counted in `removals` until it is done.
  IncomingWriter(rt::Executor cpu, rt::Executor disk, int fd, std::size_t limit, ChunkWrite write,
                 std::function<void(const std::string&)> on_error, std::shared_ptr<BufferBin> spare = {},
                 std::uint64_t sync_every = std::uint64_t(32) << 20, FileSync sync = {},
                 std::shared_ptr<rt::JobCount> removals = {});
  ~IncomingWriter();
  IncomingWriter(const IncomingWriter&) = delete;
  IncomingWriter& operator=(const IncomingWriter&) = delete;

  enum class Pushed { queued, failed, silent };
  // Engine thread, one caller at a time. Waits while the queued chunks and
  // this one would exceed the bound (an empty queue always takes a chunk),
  // and once it has waited, until half the bound is free; then queues it.
  // failed: the writer failed or was stopped; silent: the disk has taken
  // nothing for `silence` (its folder does not answer). The chunk is dropped
  // then. The chunk is chunk[at, end): the record it arrived in, its header
  // left in front, so its bytes are never moved on their way to the disk.
  net::awaitable<Pushed> push(proto::Bytes chunk, std::size_t at, rt::Duration silence);
  // Engine thread. Waits until every queued chunk is hashed and written, as
  // push does.
  net::awaitable<Pushed> drain(rt::Duration silence);

  // The text of the first write error, if any.
  std::optional<std::string> error();
  // After a successful drain: the digest of everything written.
  std::string finish_hex();
  // After a successful drain: the file, still open (for flush and times).
  int fd() const { return fd_; }

  // Drops the queued chunks and ends the jobs; the file is closed on the
  // disk's side, once no job uses it. Any thread.
  void stop();
  // Removes the file, on the disk's side; `counted` is held until it is done.
  // Any thread.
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
  bool idle() const { return !hashing_ && !writing_ && !syncing_; }
  // Room enough for a session that waits to go on (a drain waits for an
  // empty queue): the jobs wake the consumer only then, and when they end.
  bool has_room() const { return queue_.empty() || queued_bytes_ <= limit_ / 2; }
  // A job is using the file.
  bool fd_busy() const { return writing_ || syncing_; }
  // A job finds no more work: `running` is its flag.
  void end_job(bool& running);
  // With `m` held: closes the file on the disk's side once no job uses it.
  void close_when_free();
  // Waits for `ready` as push and drain do (see there).
  net::awaitable<Pushed> wait_for_disk(std::function<std::optional<bool>()> ready, rt::Duration silence);

  void hash_job();
  void write_job();
  // The write job, after each write: starts the write-back of what gathered.
  void write_behind(int fd, std::size_t n);
  // With `m` held, by the write job: flushes the file in the background
  // every `sync_every_` bytes, one flush at a time.
  void start_sync();
  void sync_job();

  const rt::Executor cpu_;
  const rt::Executor disk_;
  const std::shared_ptr<rt::JobCount> removals_;
  int fd_;
  const std::size_t limit_;
  const ChunkWrite write_;
  const std::function<void(const std::string&)> on_error_;
  const std::shared_ptr<BufferBin> spare_;
  const std::uint64_t sync_every_;
  const FileSync sync_;

  // Under `m` (the ConsumerBase mutex) unless noted.
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t hash_next_ = 0;   // index in queue_ of the next chunk to hash
  std::size_t write_next_ = 0;  // index in queue_ of the next chunk to write
  bool hashing_ = false;
  bool writing_ = false;
  bool stopped_ = false;
  bool waited_ = false;  // the session found the queue full and waits for room
  // When the disk last answered: a write or a flush ended, or the session
  // found it with nothing to do.
  std::chrono::steady_clock::time_point answered_ = std::chrono::steady_clock::now();
  std::optional<std::string> error_;
  crypto::Sha256 hash_;  // used by the hash job alone while it runs
  bool syncing_ = false;
  std::uint64_t synced_ = 0;  // written bytes when the last flush began
  // Used by the write job alone: bytes written, and how far their write-back
  // was started.
  std::uint64_t written_ = 0;
  std::uint64_t writing_back_ = 0;
};

}  // namespace zelto
