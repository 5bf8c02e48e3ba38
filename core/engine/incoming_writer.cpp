#include "core/engine/incoming_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/util/unix_time.hpp"

namespace zelto {

namespace {

// Chunks that wait before an idle job is started for them: each start wakes
// a thread of the pool, which takes about as long as hashing a chunk on a
// busy machine. A session that waits for room or for the end starts the jobs
// for any chunk.
constexpr std::size_t BATCH = 4;
// Written bytes the write job lets gather before it starts their write-back,
// and the step in which it starts it (each step that returns is an answer).
constexpr std::uint64_t WRITE_BEHIND = std::uint64_t(4) << 20;
constexpr std::uint64_t WRITE_BEHIND_STEP = std::uint64_t(1) << 20;
// The bytes of one write(2): a write into a throttled disk may wait in the
// kernel's dirty-page throttling; each piece that returns is an answer.
constexpr std::size_t WRITE_PIECE = std::size_t(64) << 10;
// The ranges of a flush: the first of a file, the least (a disk that takes a
// few dozen KB a second still answers each within the silence time) and the
// most (a fast disk flushes in few calls).
constexpr std::uint64_t RANGE_LEAST = std::uint64_t(64) << 10;
constexpr std::uint64_t RANGE_MOST = std::uint64_t(64) << 20;

int write_fully(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    ssize_t r = ::write(fd, data + off, std::min(n - off, WRITE_PIECE));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(r);
    rt::heard();
  }
  return 0;
}

int sync_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return ::fdatasync(fd) == 0 ? 0 : errno;
  const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), flags) == 0 ? 0 : errno;
}

}  // namespace

IncomingWriter::IncomingWriter(rt::Executor cpu, rt::OutsideWork::executor_type disk, int fd, std::size_t limit,
                               ChunkWrite write, std::shared_ptr<BufferBin> spare, std::uint64_t sync_every,
                               FileSync sync, std::shared_ptr<rt::JobCount> removals, rt::Duration silence)
    : cpu_(std::move(cpu)),
      disk_(std::move(disk)),
      removals_(std::move(removals)),
      fd_(fd),
      limit_(limit),
      write_(write ? std::move(write) : ChunkWrite(write_fully)),
      spare_(std::move(spare)),
      sync_every_(std::max<std::uint64_t>(sync_every, 1)),
      sync_(sync ? std::move(sync) : FileSync(sync_range)),
      silence_(silence),
      range_(RANGE_LEAST) {}

IncomingWriter::~IncomingWriter() {
  // A close may flush (a network mount): never on the thread that lets go.
  if (fd_ >= 0) disk_.let_go([fd = fd_] { ::close(fd); });
}

net::awaitable<IncomingWriter::Waited> IncomingWriter::wait_for_disk(std::function<std::optional<bool>()> ready,
                                                                     rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  for (;;) {
    const rt::Heard::Clock::time_point answered = heard_.last();
    const auto deadline = answered + std::chrono::duration_cast<rt::Heard::Clock::duration>(silence);
    std::optional<bool> done = co_await rt::detail::park_until<bool>(self, ready, deadline);
    if (done) co_return *done ? Waited::done : Waited::failed;
    // The disk answered meanwhile: it is slow, not silent.
    if (heard_.last() == answered) co_return Waited::silent;
  }
}

net::awaitable<IncomingWriter::Waited> IncomingWriter::push(proto::Bytes chunk, std::size_t at, rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  IncomingWriter* w = self.get();
  at = std::min(at, chunk.size());
  const std::size_t size = chunk.size() - at;
  {
    std::lock_guard lock(m);
    // A disk with nothing to do has answered all it was asked.
    if (queue_.empty() && idle()) heard_.now();
  }
  auto chunk_held = std::make_shared<proto::Bytes>(std::move(chunk));
  std::function<std::optional<bool>()> poll = [w, chunk_held, at, size]() -> std::optional<bool> {
    if (w->stopped_ || w->error_) return false;
    // A session that had to wait goes on once half the bound is free, not at
    // each freed chunk: fewer hand-overs between the threads.
    const bool fits = w->queue_.empty() || w->queued_bytes_ + size <= w->limit_;
    const bool rested = !w->waited_ || w->has_room();
    if (!fits || !rested) {
      w->waited_ = true;
      w->start_jobs(1);
      return std::nullopt;
    }
    w->waited_ = false;
    w->queued_bytes_ += size;
    w->queue_.push_back(Queued{std::move(*chunk_held), at, size});
    w->start_jobs(BATCH);
    return true;
  };
  Waited pushed = co_await wait_for_disk(std::move(poll), silence);
  co_return pushed;
}

net::awaitable<IncomingWriter::Waited> IncomingWriter::drain(rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  IncomingWriter* w = self.get();
  std::function<std::optional<bool>()> poll = [w]() -> std::optional<bool> {
    if (w->stopped_ || w->error_) return false;
    w->start_jobs(1);
    if (w->queue_.empty() && w->idle()) return true;
    return std::nullopt;
  };
  Waited drained = co_await wait_for_disk(std::move(poll), silence);
  co_return drained;
}

net::awaitable<IncomingWriter::Waited> IncomingWriter::finish(std::optional<std::uint64_t> mtime,
                                                              rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  IncomingWriter* w = self.get();
  {
    std::lock_guard lock(m);
    if (!stopped_ && !error_ && !finishing_ && !finished_) {
      finishing_ = true;
      // start(), not try_start(): the file's own jobs and those of the other
      // files in its folder never refuse its last flush.
      disk_.execute([self, mtime] { self->flush_job(true, mtime); });
    }
  }
  std::function<std::optional<bool>()> poll = [w]() -> std::optional<bool> {
    if (w->finished_) return true;
    if (w->stopped_ || w->error_ || !w->finishing_) return false;
    return std::nullopt;
  };
  Waited flushed = co_await wait_for_disk(std::move(poll), silence);
  co_return flushed;
}

std::optional<int> IncomingWriter::error() {
  std::lock_guard lock(m);
  return error_;
}

std::string IncomingWriter::finish_hex() {
  std::lock_guard lock(m);
  return hash_.finish_hex();
}

void IncomingWriter::close_when_free() {
  if (fd_busy() || fd_ < 0) return;
  disk_.let_go([fd = fd_] { ::close(fd); });
  fd_ = -1;
}

void IncomingWriter::failed(int err) {
  if (!stopped_ && !error_) error_ = err;
  notify_consumer();
}

void IncomingWriter::remove_file(std::string path, std::shared_ptr<void> counted) {
  std::shared_ptr<void> quit = removals_ ? removals_->hold() : nullptr;
  disk_.let_go([path = std::move(path), counted = std::move(counted), quit] { ::unlink(path.c_str()); });
}

void IncomingWriter::stop() {
  std::deque<Queued> dropped;  // freed after the lock is released
  {
    std::lock_guard lock(m);
    stopped_ = true;
    close_when_free();
    if (idle()) {
      dropped.swap(queue_);
      queued_bytes_ = hash_next_ = write_next_ = 0;
    }
    notify_consumer();
  }
}

void IncomingWriter::start_jobs(std::size_t least) {
  if (!hashing_ && queue_.size() - hash_next_ >= least) {
    hashing_ = true;
    net::post(cpu_, [self = shared_from_this()] { self->hash_job(); });
  }
  if (!writing_ && queue_.size() - write_next_ >= least) {
    writing_ = true;
    disk_.execute([self = shared_from_this()] { self->write_job(); });
  }
}

// The chunk both jobs are done with leaves the queue. They take the chunks in
// the same order, so each finished step frees at most the front one.
void IncomingWriter::pop_finished(proto::Bytes& spent) {
  if (queue_.empty() || !queue_.front().hashed || !queue_.front().written) return;
  queued_bytes_ -= queue_.front().size;
  spent.swap(queue_.front().bytes);
  queue_.pop_front();
  --hash_next_;
  --write_next_;
}

void IncomingWriter::end_job(bool& running) {
  running = false;
  // A stopped writer's file is closed by whoever is last to leave it.
  if (stopped_) close_when_free();
  if ((stopped_ || error_) && idle()) {
    queue_.clear();
    queued_bytes_ = hash_next_ = write_next_ = 0;
  }
  notify_consumer();
}

void IncomingWriter::write_behind(int fd, std::size_t n) {
  written_ += n;
  // Starts the write-back without waiting for it, a step at a time: a disk
  // whose queue is full holds each call until it has taken that much.
  if (written_ - writing_back_ < WRITE_BEHIND) return;
  while (writing_back_ < written_) {
    const std::uint64_t step = std::min(WRITE_BEHIND_STEP, written_ - writing_back_);
    ::sync_file_range(fd, static_cast<off_t>(writing_back_), static_cast<off_t>(step), SYNC_FILE_RANGE_WRITE);
    heard_.now();
    writing_back_ += step;
  }
}

int IncomingWriter::flush(int fd, std::uint64_t from, std::uint64_t to, bool last) {
  using Clock = rt::Heard::Clock;
  const double target = std::chrono::duration<double>(silence_).count() / 8;
  while (from < to) {
    const std::uint64_t n = std::min(range_, to - from);
    const Clock::time_point began = Clock::now();
    if (int err = sync_(fd, from, n)) return err;
    heard_.now();
    from += n;
    // The next range takes about `target` at the rate this one showed; it
    // grows at most twice as large at a time.
    const double took = std::max(std::chrono::duration<double>(Clock::now() - began).count(), 1e-6);
    const double fits = static_cast<double>(n) * target / took;
    const double most = static_cast<double>(std::min(RANGE_MOST, 2 * range_));
    range_ = static_cast<std::uint64_t>(std::clamp(fits, static_cast<double>(RANGE_LEAST), most));
  }
  // A flush beside the writes ends with its ranges: a flush of the whole file
  // would also take everything written since, which on a disk slower than
  // the network is most of the file, in one call that answers nothing.
  if (!last) return 0;
  // What the ranges do not cover: the file's size, its blocks, the disk's cache.
  const int err = sync_(fd, to, 0);
  heard_.now();
  return err;
}

void IncomingWriter::start_sync() {
  if (syncing_ || finishing_ || stopped_ || written_ - synced_ < sync_every_) return;
  syncing_ = true;
  synced_ = written_;
  disk_.execute([self = shared_from_this()] { self->flush_job(false, std::nullopt); });
}

// A flush beside the writes (up to what was written when it was started), or
// with `last` the flush after the last chunk (up to everything written),
// which then dates the file `mtime`.
void IncomingWriter::flush_job(bool last, std::optional<std::uint64_t> mtime) {
  heard_.now();  // the file's place had room for it
  rt::HeardScope scope(&heard_);
  bool& running = last ? finishing_ : syncing_;
  int fd = -1;
  std::uint64_t from = 0, to = 0;
  {
    std::lock_guard lock(m);
    if (stopped_ || error_) {
      end_job(running);
      return;
    }
    fd = fd_;
    from = flushed_;
    to = last ? written_ : synced_;
  }
  // Data the disk could not take must not be reported as received. A
  // failure beside the writes counts as a write's: the system reports it
  // once, and the last flush would not hear of it again.
  const int err = flush(fd, from, to, last);
  if (!err && mtime) {
    const auto times = modification_time_only(*mtime);
    ::futimens(fd, times.data());  // errors ignored
  }
  std::lock_guard lock(m);
  if (err) {
    failed(err);
  } else {
    flushed_ = to;
    if (last) finished_ = true;
  }
  end_job(running);
}

void IncomingWriter::hash_job() {
  for (;;) {
    Queued* q = nullptr;
    {
      std::lock_guard lock(m);
      if (stopped_ || error_ || hash_next_ >= queue_.size()) {
        end_job(hashing_);
        return;
      }
      q = &queue_[hash_next_];
    }
    // The chunk stays in the queue until this job has marked it hashed.
    hash_.update(crypto::ByteView(q->bytes.data() + q->at, q->size));
    proto::Bytes spent;
    {
      std::lock_guard lock(m);
      q->hashed = true;
      ++hash_next_;
      pop_finished(spent);
      if (has_room()) notify_consumer();
    }
    if (spare_ && !spent.empty()) spare_->give(std::move(spent));
  }
}

void IncomingWriter::write_job() {
  heard_.now();  // the file's place had room for it
  rt::HeardScope scope(&heard_);
  for (;;) {
    Queued* q = nullptr;
    int fd = -1;
    {
      std::lock_guard lock(m);
      if (stopped_ || error_ || write_next_ >= queue_.size()) {
        end_job(writing_);
        return;
      }
      q = &queue_[write_next_];
      fd = fd_;
    }
    const int err = write_(fd, q->bytes.data() + q->at, q->size);
    if (!err) write_behind(fd, q->size);
    proto::Bytes spent;
    {
      std::lock_guard lock(m);
      if (err) {
        // After a stop nobody waits for this file: the error is dropped.
        failed(err);
      } else {
        heard_.now();
        q->written = true;
        ++write_next_;
        pop_finished(spent);
        start_sync();
        if (has_room()) notify_consumer();
      }
    }
    if (spare_ && !spent.empty()) spare_->give(std::move(spent));
  }
}

}  // namespace zelto
