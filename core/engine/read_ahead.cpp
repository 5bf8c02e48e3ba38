#include "core/engine/read_ahead.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto {

namespace {

// A chunk header is {"id":<id>,"seq":<n>,"t":"chunk"}: its keys in sorted
// order, as every header on the wire.
constexpr std::string_view HEADER_SUFFIX = ",\"t\":\"chunk\"}";
constexpr std::size_t MAX_DIGITS = 20;  // of an unsigned 64-bit number

// A read error that ends the stream, with the text its fileFailed reports.
struct ReadFailed {
  int err;
};

}  // namespace

ReadAhead::SentFile::~SentFile() {
  const int f = fd.release();
  if (f < 0) return;
  if (close) {
    close(f);
  } else {
    ::close(f);
  }
}

ReadAhead::ReadAhead(rt::Executor cpu, rt::OutsideWork::executor_type disk, files::UniqueFd file, ChunkRead read,
                     FileClose close, std::size_t slots, std::size_t chunk, const std::string& id,
                     std::uint64_t skip, rt::Duration silence)
    : cpu_(std::move(cpu)),
      place_(std::move(disk)),
      disk_(place_),
      read_(std::move(read)),
      chunk_(chunk),
      skip_(skip),
      silence_(silence),
      file_(std::make_shared<SentFile>(std::move(file), std::move(close))) {
  header_prefix_ = "{\"id\":" + json::to_compact(json::Value(id)) + ",\"seq\":";
  room_ = 4 + header_prefix_.size() + MAX_DIGITS + HEADER_SUFFIX.size();
  slots_.resize(slots);
  for (Slot& s : slots_) s.buf.resize(room_ + chunk_);
  if (skip_ == 0) skipped_ = 0;
}

ReadAhead::~ReadAhead() { let_go(std::move(file_)); }

void ReadAhead::let_go(std::shared_ptr<SentFile> file) {
  if (!file) return;
  place_.let_go([file = std::move(file)]() mutable { file.reset(); });
}

std::size_t ReadAhead::read_fully(SentFile& file, std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::ptrdiff_t r = read_ ? read_(file.fd.get(), dst + got, n - got) : ::read(file.fd.get(), dst + got, n - got);
    heard_.now();
    if (r < 0) {
      const int err = read_ ? static_cast<int>(-r) : errno;
      if (err == EINTR) continue;
      throw ReadFailed{err};
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool ReadAhead::skip_prefix(SentFile& file) {
  // No chunk is read yet: the first slot is free to read through, and the
  // hasher does not run.
  std::uint8_t* buf = slots_[0].buf.data() + room_;
  std::uint64_t done = 0;
  while (done < skip_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, skip_ - done));
    const std::size_t got = read_fully(file, buf, want);
    hash_.update(crypto::ByteView(buf, got));
    done += got;
    if (got < want) break;
    std::lock_guard lock(m);
    if (stopped_) return true;  // nobody waits for the rest
  }
  if (done == skip_) return true;
  const bool sought = ::lseek(file.fd.get(), 0, SEEK_SET) == 0;
  heard_.now();
  if (!sought) throw ReadFailed{errno};
  hash_ = crypto::Sha256();
  return false;
}

bool ReadAhead::can_read() const {
  return !stopped_ && !at_end_ && !read_error_ && !slots_[read_next_ % slots_.size()].busy;
}

void ReadAhead::start_reading() {
  reading_ = true;
  // The folder's silence counts from the ask: a read that waits behind the
  // folder's other jobs waits on the folder too.
  heard_.now();
  net::post(disk_, [self = shared_from_this()] { self->read_job(); });
}

void ReadAhead::start_jobs() {
  if (!reading_ && can_read()) start_reading();
  if (!hashing_ && !stopped_ && hash_next_ < read_next_) {
    hashing_ = true;
    net::post(cpu_, [self = shared_from_this()] { self->hash_job(); });
  }
}

void ReadAhead::free_if_done(Slot& s) {
  if (s.busy && s.hashed && s.returned) s.busy = false;
}

void ReadAhead::read_job() {
  // The job's own hold on the file: it may be let go of by the stream while
  // a read waits, and is then closed here, when the read returns.
  std::shared_ptr<SentFile> file;
  bool skip = false;
  {
    std::lock_guard lock(m);
    file = file_;
    skip = !skipped_;
    if (!file || stopped_) {
      reading_ = false;
      notify_consumer();
      return;
    }
  }
  if (skip) {
    std::optional<std::string> failed;
    bool whole = true;
    try {
      whole = skip_prefix(*file);
    } catch (const ReadFailed& f) {
      failed = os_error_text(f.err);
    }
    std::lock_guard lock(m);
    if (failed) {
      read_error_ = std::move(failed);
    } else {
      skipped_ = whole ? skip_ : 0;
    }
    notify_consumer();
    if (failed || stopped_) {
      reading_ = false;
      return;
    }
  }
  for (;;) {
    Slot* s = nullptr;
    {
      std::lock_guard lock(m);
      if (!can_read()) {
        reading_ = false;
        notify_consumer();
        return;
      }
      s = &slots_[read_next_ % slots_.size()];
      s->busy = true;
      s->hashed = s->returned = false;
    }
    std::size_t got = 0;
    std::optional<std::string> failed;
    try {
      got = read_fully(*file, s->buf.data() + room_, chunk_);
    } catch (const ReadFailed& f) {
      failed = os_error_text(f.err);
    }
    std::lock_guard lock(m);
    if (stopped_) {
      // Nobody waits for it: what it read goes with the job.
      reading_ = false;
      return;
    }
    if (failed || got == 0) {
      s->busy = false;
      if (failed) read_error_ = std::move(failed);
      else at_end_ = true;
    } else {
      s->length = got;
      ++read_next_;
      // The hasher starts from here too: the engine thread may be busy
      // sealing and need not pass the word on.
      if (!hashing_) {
        hashing_ = true;
        net::post(cpu_, [self = shared_from_this()] { self->hash_job(); });
      }
    }
    notify_consumer();
  }
}

void ReadAhead::hash_job() {
  for (;;) {
    Slot* s = nullptr;
    {
      std::lock_guard lock(m);
      if (stopped_ || hash_next_ >= read_next_) {
        hashing_ = false;
        notify_consumer();
        return;
      }
      s = &slots_[hash_next_ % slots_.size()];
    }
    // The slot cannot be read into again before it is marked hashed.
    hash_.update(crypto::ByteView(s->buf.data() + room_, s->length));
    std::lock_guard lock(m);
    s->hashed = true;
    ++hash_next_;
    free_if_done(*s);
    if (!reading_ && can_read()) start_reading();
    notify_consumer();
  }
}

void ReadAhead::give_back(std::size_t slot) noexcept {
  std::lock_guard lock(m);
  Slot& s = slots_[slot];
  s.returned = true;
  free_if_done(s);
  // Only the stream's own task starts jobs after this (a message may be
  // destroyed anywhere, also while the runtime goes down).
  notify_consumer();
}

std::optional<ReadAhead::Step> ReadAhead::poll() {
  start_jobs();
  Step step;
  if (cancelled_) {
    step.kind = Step::Kind::cancelled;
    return step;
  }
  if (send_next_ < read_next_) {
    step.kind = Step::Kind::chunk;
    step.slot = send_next_ % slots_.size();
    step.length = slots_[step.slot].length;
    return step;
  }
  if (read_error_) {
    step.kind = Step::Kind::failed;
    step.error = *read_error_;
    return step;
  }
  if (at_end_) return step;
  return std::nullopt;
}

net::awaitable<ReadAhead::Step> ReadAhead::next() {
  std::shared_ptr<ReadAhead> self = shared_from_this();
  ReadAhead* r = self.get();
  auto poll = [r] { return r->poll(); };
  for (;;) {
    // While a read is asked for, the wait ends at the folder's silence; while
    // none is (every buffer is held by the hasher or the session), only a
    // change of the state ends it, looked at once per silence time.
    rt::detail::Clock::time_point deadline;
    {
      std::lock_guard lock(m);
      deadline = (reading_ ? heard_.last() : rt::detail::Clock::now()) + silence_;
    }
    std::optional<Step> step = co_await rt::detail::park_until<Step>(self, poll, deadline);
    if (!step) step = r->silent_step();
    if (step) co_return std::move(*step);
  }
}

std::optional<ReadAhead::Step> ReadAhead::silent_step() {
  std::lock_guard lock(m);
  if (!reading_ || rt::detail::Clock::now() - heard_.last() < silence_) return std::nullopt;
  Step silent;
  silent.kind = Step::Kind::silent;
  return silent;
}

std::uint64_t ReadAhead::skipped() {
  std::lock_guard lock(m);
  return skipped_.value_or(0);
}

proto::WireMessage ReadAhead::lend(const Step& step, std::uint64_t seq) {
  Slot& s = slots_[step.slot];
  char digits[MAX_DIGITS];
  const std::size_t ndigits = static_cast<std::size_t>(std::to_chars(digits, digits + MAX_DIGITS, seq).ptr - digits);
  const std::size_t header = header_prefix_.size() + ndigits + HEADER_SUFFIX.size();
  // The header ends where the chunk begins; the slot's front bytes are not
  // touched by the jobs, which read and hash only the chunk.
  std::uint8_t* at = s.buf.data() + room_ - header - 4;
  proto::put_be32(at, static_cast<std::uint32_t>(header));
  std::uint8_t* p = at + 4;
  std::memcpy(p, header_prefix_.data(), header_prefix_.size());
  p += header_prefix_.size();
  std::memcpy(p, digits, ndigits);
  p += ndigits;
  std::memcpy(p, HEADER_SUFFIX.data(), HEADER_SUFFIX.size());
  ++send_next_;
  return proto::WireMessage(
      proto::BorrowedPlaintext(shared_from_this(), step.slot, crypto::ByteView(at, 4 + header + step.length)));
}

net::awaitable<std::string> ReadAhead::digest() {
  std::shared_ptr<ReadAhead> self = shared_from_this();
  ReadAhead* r = self.get();
  auto poll = [r]() -> std::optional<bool> {
    r->start_jobs();
    if (r->hash_next_ == r->read_next_ && !r->hashing_) return true;
    return std::nullopt;
  };
  co_await rt::detail::park_until<bool>(self, poll, std::nullopt);
  std::lock_guard lock(m);
  co_return hash_.finish_hex();
}

void ReadAhead::cancel() {
  std::lock_guard lock(m);
  cancelled_ = true;
  notify_consumer();
}

void ReadAhead::stop() {
  std::shared_ptr<SentFile> file;
  {
    std::lock_guard lock(m);
    stopped_ = true;
    file = std::move(file_);
    notify_consumer();
  }
  let_go(std::move(file));
}

}  // namespace zelto
