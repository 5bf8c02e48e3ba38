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

ReadAhead::ReadAhead(rt::Executor cpu, rt::Executor disk, files::UniqueFd file, ChunkRead read, FileClose close,
                     std::size_t slots, std::size_t chunk, const std::string& id)
    : cpu_(std::move(cpu)),
      disk_(std::move(disk)),
      file_(std::make_shared<SentFile>(std::move(file), std::move(close))),
      read_(std::move(read)),
      chunk_(chunk) {
  header_prefix_ = "{\"id\":" + json::to_compact(json::Value(id)) + ",\"seq\":";
  room_ = 4 + header_prefix_.size() + MAX_DIGITS + HEADER_SUFFIX.size();
  slots_.resize(slots);
  for (Slot& s : slots_) s.buf.resize(room_ + chunk_);
}

std::size_t ReadAhead::read_fully(std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::ptrdiff_t r = read_ ? read_(file_->fd.get(), dst + got, n - got) : ::read(file_->fd.get(), dst + got, n - got);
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

std::uint64_t ReadAhead::skip(std::uint64_t n) {
  std::uint8_t* buf = slots_[0].buf.data() + room_;
  std::uint64_t done = 0;
  try {
    while (done < n) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, n - done));
      const std::size_t got = read_fully(buf, want);
      hash_.update(crypto::ByteView(buf, got));
      done += got;
      if (got < want) break;
    }
  } catch (const ReadFailed& f) {
    throw Error(os_error_text(f.err));
  }
  if (done == n) return done;
  if (::lseek(file_->fd.get(), 0, SEEK_SET) != 0) throw Error(os_error_text(errno));
  hash_ = crypto::Sha256();
  return 0;
}

bool ReadAhead::can_read() const {
  return !stopped_ && !at_end_ && !read_error_ && !slots_[read_next_ % slots_.size()].busy;
}

void ReadAhead::start_jobs() {
  if (!reading_ && can_read()) {
    reading_ = true;
    net::post(disk_, [self = shared_from_this()] { self->read_job(); });
  }
  if (!hashing_ && !stopped_ && hash_next_ < read_next_) {
    hashing_ = true;
    net::post(cpu_, [self = shared_from_this()] { self->hash_job(); });
  }
}

void ReadAhead::free_if_done(Slot& s) {
  if (s.busy && s.hashed && s.returned) s.busy = false;
}

void ReadAhead::read_job() {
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
      got = read_fully(s->buf.data() + room_, chunk_);
    } catch (const ReadFailed& f) {
      failed = os_error_text(f.err);
    }
    std::lock_guard lock(m);
    if (failed || got == 0) {
      s->busy = false;
      if (failed) read_error_ = std::move(failed);
      else at_end_ = true;
    } else {
      s->length = got;
      ++read_next_;
      // The hasher starts from here too: the engine thread may be busy
      // sealing and need not pass the word on.
      if (!hashing_ && !stopped_) {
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
    if (!reading_ && can_read()) {
      reading_ = true;
      net::post(disk_, [self = shared_from_this()] { self->read_job(); });
    }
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

net::awaitable<ReadAhead::Step> ReadAhead::next() {
  std::shared_ptr<ReadAhead> self = shared_from_this();
  ReadAhead* r = self.get();
  auto poll = [r]() -> std::optional<Step> {
    r->start_jobs();
    Step step;
    if (r->send_next_ < r->read_next_) {
      step.kind = Step::Kind::chunk;
      step.slot = r->send_next_ % r->slots_.size();
      step.length = r->slots_[step.slot].length;
      return step;
    }
    if (r->read_error_) {
      step.kind = Step::Kind::failed;
      step.error = *r->read_error_;
      return step;
    }
    if (r->at_end_) return step;
    return std::nullopt;
  };
  std::optional<Step> step = co_await rt::detail::park_until<Step>(self, poll, std::nullopt);
  co_return std::move(*step);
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

net::awaitable<void> ReadAhead::finish() {
  std::shared_ptr<ReadAhead> self = shared_from_this();
  ReadAhead* r = self.get();
  auto poll = [r]() -> std::optional<bool> {
    r->stopped_ = true;
    if (r->reading_ || r->hashing_) return std::nullopt;
    return true;
  };
  co_await rt::detail::park_until<bool>(self, poll, std::nullopt);
  file_.reset();
}

}  // namespace zelto
