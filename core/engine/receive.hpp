#pragma once
// The receiving side of file and clip-image transfers: offers, chunks, ends and
// cancels that arrive on a session, and what lands on disk.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/incoming_writer.hpp"
#include "core/rt/outside.hpp"
#include "core/util/memory.hpp"

namespace zelto {

struct SessionContext;

// One file or clip image being received on a session.
struct IncomingTransfer {
  enum class Kind { File, Image };
  enum class Reply { Silent, Report };  // Report: a folder upload, answered file.done / file.failed

  Kind kind = Kind::File;
  // File entries. The writer owns the open file and hashes and writes the
  // chunks in order, off the engine thread.
  std::shared_ptr<IncomingWriter> writer;
  std::filesystem::path path;
  std::string name;
  Reply reply = Reply::Silent;
  std::optional<std::uint64_t> mtime;  // Unix milliseconds: folder uploads, pulls the phone dated
  std::string wire_path;               // folder uploads: the created file as the peer names it
  std::uint64_t received = 0;
  // A pull a job waits for: each chunk is counted into it.
  std::shared_ptr<TransferActivity> activity;
  // Both kinds.
  std::uint64_t size = 0;  // as announced
  // Image entries: hashed on the engine thread, and the bytes, which grow
  // with the chunks, never beyond the announced size. The buffer is a mapping
  // of its own, so an image dropped unfinished gives its memory back at once.
  crypto::Sha256 hash;
  MappedBuffer buffer;
  std::uint64_t opened = 0;  // images: the order in which the session opened them

  IncomingTransfer() = default;
  IncomingTransfer(IncomingTransfer&& o) noexcept = default;
  IncomingTransfer& operator=(IncomingTransfer&& o) noexcept;
  IncomingTransfer(const IncomingTransfer&) = delete;
  IncomingTransfer& operator=(const IncomingTransfer&) = delete;
  ~IncomingTransfer();

  // Stops the writer (the file is closed) and deletes the file, off the
  // engine thread.
  void discard();
  // Stops the writer; the file is closed and stays.
  void close_file();
};

using IncomingTransfers = std::map<std::string, IncomingTransfer>;

// The largest clip image accepted from a peer (and sent to one).
constexpr std::uint64_t MAX_CLIP_IMAGE = 20971520;
// Chunks of files and images carry at most this many bytes.
constexpr std::size_t CHUNK_SIZE = 262144;

// The receive folder: download_dir when set, else %USERPROFILE%\Downloads\Kelvornad.
std::filesystem::path receive_dir(const Settings& settings);

// Handlers called by dispatch_message. A folder's error (a file that cannot be
// made, written or flushed, a folder that does not answer) fails that file
// alone and the session goes on; a handler fails only with an error of the
// connection, which ends the session.
net::awaitable<void> handle_file_offer(SessionContext& ctx, const proto::WireMessage& m);
// A chunk's payload stays in its record; a file's writer takes the record.
net::awaitable<void> handle_chunk(SessionContext& ctx, proto::OpenedMessage& m);
net::awaitable<void> handle_end(SessionContext& ctx, const proto::WireMessage& m);
void handle_clip_image(SessionContext& ctx, const proto::WireMessage& m);
// The branch of "file.cancel" for a file this PC is receiving.
void handle_incoming_cancel(SessionContext& ctx, const std::string& id);

// What a transfer says whose folder does not answer (Timings::folder_answer).
std::string folder_silent_text(const rt::Place& place);

// A step of a transfer in a user's folder: its result, or the text the
// transfer fails with.
template <class R>
struct FolderStep {
  std::optional<R> value;
  std::string failure;
};

// Runs `fn` on the outside pool in the share of `place`, giving the folder
// `limit` to answer: its result, else the folder's silence or the pool's
// refusal as the transfer's failure ("无法写入：…"). Any other error of fn is
// rethrown. fn runs on to its end when the folder answers late; what it made
// is its own to undo then.
template <class F, class R = std::invoke_result_t<F&>>
net::awaitable<FolderStep<R>> folder_step(rt::Place place, F fn, rt::Duration limit) {
  FolderStep<R> out;
  try {
    R value = co_await rt::run_outside(place, std::move(fn), limit);
    out.value.emplace(std::move(value));
  } catch (const rt::PlaceSilent&) {
    out.failure = folder_silent_text(place);
  } catch (const rt::OutsideBusy& err) {
    out.failure = std::string("无法写入：") + err.what();
  }
  co_return out;
}

// The writer of a file created for a transfer on this session; takes `fd`.
std::shared_ptr<IncomingWriter> start_incoming_writer(SessionContext& ctx, int fd, const std::filesystem::path& path);

// What a transfer says whose file its folder refused (a failed create, write
// or flush): "无法写入：" and the error's text.
std::string folder_error_text(int err);

// A new transfer takes `id` while an older one still holds it: the older
// entry is taken out and its partial file deleted, and a file's transfer ends
// with fileFailed "对方已取消" (an image ends silently).
void end_replaced_transfer(Engine& e, IncomingTransfers& incoming, const std::string& id);

// At the end of a session: every file not yet received whole (its last flush
// included) is deleted, off the engine thread and counted in Engine::removals
// until it is, and reported failed ("连接断开"); clip images being received
// are dropped silently.
void drop_incoming_transfers(Engine& e, IncomingTransfers& incoming);

}  // namespace zelto
