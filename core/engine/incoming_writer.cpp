#include "core/engine/incoming_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/util/os_error.hpp"

namespace zelto {

namespace {

// Chunks that wait before an idle job is started for them: each start wakes
// a thread of the pool, which takes about as long as hashing a chunk on a
// busy machine. A session that waits for room or for the end starts the jobs
// for any chunk.
constexpr std::size_t BATCH = 4;
// Written bytes the write job lets gather before it starts their write-back.
constexpr std::uint64_t WRITE_BEHIND = std::uint64_t(4) << 20;

int write_fully(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    ssize_t r = ::write(fd, data + off, n - off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(r);
  }
  return 0;
}

}  // namespace

IncomingWriter::IncomingWriter(rt::Executor cpu, rt::Executor disk, int fd, std::size_t limit, ChunkWrite write,
                               std::function<void(const std::string&)> on_error, std::shared_ptr<BufferBin> spare,
                               std::uint64_t sync_every, FileSync sync, std::shared_ptr<rt::JobCount> removals)
    : cpu_(std::move(cpu)),
      disk_(std::move(disk)),
      removals_(std::move(removals)),
      fd_(fd),
      limit_(limit),
      write_(write ? std::move(write) : ChunkWrite(write_fully)),
      on_error_(std::move(on_error)),
      spare_(std::move(spare)),
      sync_every_(std::max<std::uint64_t>(sync_every, 1)),
      sync_(sync ? std::move(sync) : FileSync([](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; })) {}

IncomingWriter::~IncomingWriter() {
  // A close may flush (a network mount): never on the thread that lets go.
  if (fd_ >= 0) net::post(disk_, [fd = fd_] { ::close(fd); });
}

net::awaitable<IncomingWriter::Pushed> IncomingWriter::wait_for_disk(std::function<std::optional<bool>()> ready,
                                                                     rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  for (;;) {
    std::chrono::steady_clock::time_point answered;
    {
      std::lock_guard lock(m);
      answered = answered_;
    }
    const auto deadline = answered + std::chrono::duration_cast<std::chrono::steady_clock::duration>(silence);
    std::optional<bool> done = co_await rt::detail::park_until<bool>(self, ready, deadline);
    if (done) co_return *done ? Pushed::queued : Pushed::failed;
    std::lock_guard lock(m);
    // The disk answered meanwhile: it is slow, not silent.
    if (answered_ == answered) co_return Pushed::silent;
  }
}

net::awaitable<IncomingWriter::Pushed> IncomingWriter::push(proto::Bytes chunk, std::size_t at, rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  IncomingWriter* w = self.get();
  at = std::min(at, chunk.size());
  const std::size_t size = chunk.size() - at;
  {
    std::lock_guard lock(m);
    // A disk with nothing to do has answered all it was asked.
    if (queue_.empty() && idle()) answered_ = std::chrono::steady_clock::now();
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
  Pushed pushed = co_await wait_for_disk(std::move(poll), silence);
  co_return pushed;
}

net::awaitable<IncomingWriter::Pushed> IncomingWriter::drain(rt::Duration silence) {
  std::shared_ptr<IncomingWriter> self = shared_from_this();
  IncomingWriter* w = self.get();
  std::function<std::optional<bool>()> poll = [w]() -> std::optional<bool> {
    if (w->stopped_ || w->error_) return false;
    w->start_jobs(1);
    if (w->queue_.empty() && w->idle()) return true;
    return std::nullopt;
  };
  Pushed drained = co_await wait_for_disk(std::move(poll), silence);
  co_return drained;
}

std::optional<std::string> IncomingWriter::error() {
  std::lock_guard lock(m);
  return error_;
}

std::string IncomingWriter::finish_hex() {
  std::lock_guard lock(m);
  return hash_.finish_hex();
}

void IncomingWriter::close_when_free() {
  if (fd_busy() || fd_ < 0) return;
  net::post(disk_, [fd = fd_] { ::close(fd); });
  fd_ = -1;
}

void IncomingWriter::remove_file(std::string path, std::shared_ptr<void> counted) {
  std::shared_ptr<void> quit = removals_ ? removals_->hold() : nullptr;
  net::post(disk_, [path = std::move(path), counted = std::move(counted), quit] { ::unlink(path.c_str()); });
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
    net::post(disk_, [self = shared_from_this()] { self->write_job(); });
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
  // Starts the write-back without waiting for it.
  if (written_ - writing_back_ >= WRITE_BEHIND) {
    ::sync_file_range(fd, static_cast<off_t>(writing_back_), static_cast<off_t>(written_ - writing_back_),
                      SYNC_FILE_RANGE_WRITE);
    writing_back_ = written_;
  }
}

void IncomingWriter::start_sync() {
  if (syncing_ || stopped_ || written_ - synced_ < sync_every_) return;
  syncing_ = true;
  synced_ = written_;
  net::post(disk_, [self = shared_from_this()] { self->sync_job(); });
}

void IncomingWriter::sync_job() {
  int fd = -1;
  {
    std::lock_guard lock(m);
    if (stopped_ || error_) {
      end_job(syncing_);
      return;
    }
    fd = fd_;
  }
  (void)sync_(fd);  // the flush after the last chunk reports errors
  std::lock_guard lock(m);
  answered_ = std::chrono::steady_clock::now();
  end_job(syncing_);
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
    std::optional<std::string> failed;
    {
      std::lock_guard lock(m);
      if (err) {
        error_ = os_error_text(err);
        failed = error_;
        notify_consumer();
      } else {
        answered_ = std::chrono::steady_clock::now();
        q->written = true;
        ++write_next_;
        pop_finished(spent);
        start_sync();
        if (has_room()) notify_consumer();
      }
    }
    if (spare_ && !spent.empty()) spare_->give(std::move(spent));
    if (failed && on_error_) on_error_(*failed);
  }
}

}  // namespace zelto
