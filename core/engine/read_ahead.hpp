#pragma once
// The file side of one outgoing stream: the file is read ahead into a fixed
// set of chunk buffers by one job on the outside pool (in the share of the
// file's folder, which may be a mount that stops answering) and hashed, in
// the same order, by another on the blocking pool, while the engine thread
// seals and writes the chunks read before. Each buffer keeps room in front of its chunk for the chunk message's
// encoded header, so the message borrows the buffer as its whole plaintext and
// the bytes are never copied on their way to the cipher. A buffer is read into
// again once its chunk is hashed and its message is gone (written or dropped).
//
// The folder is waited on by its silence, never by the length of a read
// (core/rt/silence.hpp): each read that returns is an answer, and the stream
// gives the file up only when a read was asked for and nothing has come back
// for the silence time. A wait ends at once when the stream is cancelled.
// The jobs hold what they touch (the ReadAhead, the file), never the stream:
// a read that returns after the stream gave up, or after the runtime is gone,
// lets go of them on its own thread, and the file is closed on its folder's
// side, never on the engine thread.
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
#include "core/rt/outside.hpp"
#include "core/rt/silence.hpp"

namespace zelto {

class ReadAhead final : public rt::detail::ConsumerBase,
                        public proto::PlaintextLender,
                        public std::enable_shared_from_this<ReadAhead> {
 public:
  // `slots` buffers of `chunk` bytes each, for the chunks of transfer `id`;
  // reads on `disk` (the file's folder) through `read` (read(2) when empty),
  // hashing on `cpu`; the file is closed through `close` (close(2) when
  // empty). The first `skip` bytes are hashed but not handed out (a file
  // shorter than that is started over from byte 0, with a fresh hash).
  // `silence`: how long a read may bring nothing before the folder counts as
  // silent.
  ReadAhead(rt::Executor cpu, rt::OutsideWork::executor_type disk, files::UniqueFd file, ChunkRead read,
            FileClose close, std::size_t slots, std::size_t chunk, const std::string& id, std::uint64_t skip,
            rt::Duration silence);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // What comes next in file order.
  struct Step {
    enum class Kind {
      chunk,
      end,
      failed,     // a read failed
      silent,     // a read has brought nothing for the silence time
      cancelled,  // cancel() was called
    };
    Kind kind = Kind::end;
    std::size_t slot = 0;     // chunk
    std::size_t length = 0;   // chunk: 1 to `chunk` bytes
    std::string error;        // failed: the read error's text
  };
  // Engine thread, one caller. Waits for the next chunk, the end of the file,
  // a read error, the folder's silence or a cancel, starting the jobs as
  // needed. A cancel comes first, before any chunk read already.
  net::awaitable<Step> next();
  // The bytes hashed and not handed out (the skipped prefix, or 0 when the
  // file was started over). Valid once next() returned a chunk or the end.
  std::uint64_t skipped();
  // The chunk message of the slot `next` returned, under sequence number
  // `seq`; it borrows the slot until it is destroyed.
  proto::WireMessage lend(const Step& step, std::uint64_t seq);
  // After next() returned the end: waits until every chunk is hashed and
  // returns the lower-case digest of the whole file (skipped prefix included).
  net::awaitable<std::string> digest();

  // The stream is cancelled: next() returns `cancelled` from now on, also a
  // wait that has begun. Any thread.
  void cancel();
  // Ends the reading and hashing without waiting for either: a read still
  // waiting on the folder returns on its own thread, into nothing. The file
  // is let go of on its folder's side (closed there, once no read holds it).
  // Any thread; once is enough, more do nothing.
  void stop();

  void give_back(std::size_t slot) noexcept override;

 private:
  // The file being read, closed by whoever lets go of it last: the read job,
  // or a job on the file's folder (never the engine thread).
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
  void start_reading();
  void free_if_done(Slot& s);
  bool can_read() const;
  std::optional<Step> poll();
  // `silent` when a read is asked for and the folder has not answered for the
  // silence time.
  std::optional<Step> silent_step();

  void read_job();
  void hash_job();
  // Reads up to `n` bytes into `dst`; fewer only at the end of the file.
  // Each read that returns is an answer of the folder.
  std::size_t read_fully(SentFile& file, std::uint8_t* dst, std::size_t n);
  // Hashes the first skip_ bytes; false when the file is shorter (it is then
  // read from byte 0 again, with a fresh hash).
  bool skip_prefix(SentFile& file);
  void let_go(std::shared_ptr<SentFile> file);

  const rt::Executor cpu_;
  const rt::OutsideWork::executor_type place_;
  const rt::Executor disk_;
  const ChunkRead read_;
  const std::size_t chunk_;
  const std::uint64_t skip_;
  const rt::Duration silence_;
  std::string header_prefix_;  // {"id":<id>,"seq":
  std::size_t room_ = 0;       // bytes in front of each chunk
  rt::Heard heard_;  // the folder's last answer: a read asked for or returned

  // Under `m` (the ConsumerBase mutex) unless noted.
  std::shared_ptr<SentFile> file_;  // null once stopped
  std::vector<Slot> slots_;
  std::optional<std::uint64_t> skipped_;  // set once the prefix is hashed
  std::uint64_t read_next_ = 0;  // sequence number of the next chunk to read
  std::uint64_t hash_next_ = 0;
  std::uint64_t send_next_ = 0;  // engine thread only
  bool reading_ = false;  // a read job is asked for or runs
  bool hashing_ = false;
  bool stopped_ = false;
  bool cancelled_ = false;
  bool at_end_ = false;  // the file ended at read_next_
  std::optional<std::string> read_error_;  // the read at read_next_ failed
  crypto::Sha256 hash_;  // used by one job at a time
};

}  // namespace zelto
