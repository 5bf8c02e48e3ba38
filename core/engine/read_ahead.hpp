#pragma once
// The file side of one outgoing stream: the file is read ahead into a fixed
// set of chunk buffers by one job on the outside pool (in the share of the
// file's folder, which may be a mount that stops answering) and hashed, in
// the same order, by another on the blocking pool, while the engine thread
// seals and writes the chunks read before. Each buffer keeps room in front of its chunk for the chunk message's
// encoded header, so the message borrows the buffer as its whole plaintext and
// the bytes are never copied on their way to the cipher. A buffer is read into
// again once its chunk is hashed and its message is gone (written or dropped).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/engine/engine.hpp"
#include "core/files/disk.hpp"
#include "core/protocol/frame.hpp"
#include "core/rt/consumer.hpp"

namespace zelto {

class ReadAhead final : public rt::detail::ConsumerBase,
                        public proto::PlaintextLender,
                        public std::enable_shared_from_this<ReadAhead> {
 public:
  // `slots` buffers of `chunk` bytes each, for the chunks of transfer `id`;
  // reads on `disk` through `read` (read(2) when empty), hashing on `cpu`;
  // the file is closed through `close` (close(2) when empty).
  ReadAhead(rt::Executor cpu, rt::Executor disk, files::UniqueFd file, ChunkRead read, FileClose close,
            std::size_t slots, std::size_t chunk, const std::string& id);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Blocking, before the first next(): hashes the first `n` bytes without
  // keeping them and returns `n`. A file shorter than that is started over
  // from byte 0, with a fresh hash, and 0 is returned.
  std::uint64_t skip(std::uint64_t n);

  // What comes next in file order.
  struct Step {
    enum class Kind { chunk, end, failed };
    Kind kind = Kind::end;
    std::size_t slot = 0;     // chunk
    std::size_t length = 0;   // chunk: 1 to `chunk` bytes
    std::string error;        // failed: the read error's text
  };
  // Engine thread, one caller. Waits for the next chunk, the end of the file
  // or a read error, starting the jobs as needed.
  net::awaitable<Step> next();
  // The chunk message of the slot `next` returned, under sequence number
  // `seq`; it borrows the slot until it is destroyed.
  proto::WireMessage lend(const Step& step, std::uint64_t seq);
  // After next() returned the end: waits until every chunk is hashed and
  // returns the lower-case digest of the whole file (skipped prefix included).
  net::awaitable<std::string> digest();

  // Ends the reading and hashing and waits for both jobs to return, then
  // closes the file. Engine thread.
  net::awaitable<void> finish();

  void give_back(std::size_t slot) noexcept override;

 private:
  // The file being read, closed by whoever lets go of it last.
  struct SentFile {
    files::UniqueFd fd;
    FileClose close;
    SentFile(files::UniqueFd f, FileClose c) : fd(std::move(f)), close(std::move(c)) {}
    SentFile(const SentFile&) = delete;
    SentFile& operator=(const SentFile&) = delete;
    ~SentFile();
  };
  struct Slot {
    proto::Bytes buf;  // header room, then the chunk
    std::size_t length = 0;
    bool busy = false;      // being read into, or holding a chunk not yet freed
    bool hashed = false;
    bool returned = false;  // its message is gone
  };

  // With `m` held.
  void start_jobs();
  void free_if_done(Slot& s);
  bool can_read() const;

  void read_job();
  void hash_job();
  // Reads up to `n` bytes into `dst`; fewer only at the end of the file.
  std::size_t read_fully(std::uint8_t* dst, std::size_t n);

  const rt::Executor cpu_;
  const rt::Executor disk_;
  std::shared_ptr<SentFile> file_;
  const ChunkRead read_;
  const std::size_t chunk_;
  std::string header_prefix_;  // {"id":<id>,"seq":
  std::size_t room_ = 0;       // bytes in front of each chunk

  // Under `m` (the ConsumerBase mutex) unless noted.
  std::vector<Slot> slots_;
  std::uint64_t read_next_ = 0;  // sequence number of the next chunk to read
  std::uint64_t hash_next_ = 0;
  std::uint64_t send_next_ = 0;  // engine thread only
  bool reading_ = false;
  bool hashing_ = false;
  bool stopped_ = false;
  bool at_end_ = false;  // the file ended at read_next_
  std::optional<std::string> read_error_;  // the read at read_next_ failed
  crypto::Sha256 hash_;  // used by one job at a time
};

}  // namespace zelto
