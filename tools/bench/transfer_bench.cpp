// Loopback throughput, memory and latency of the transfer path, measured side
// by side in one run:
//   - raw TCP: a plain socket copy between two threads;
//   - raw AES-256-GCM: sealing chunk frames as the session writer does;
//   - raw SHA-256: the digest both ends compute, fed in chunk-sized pieces;
//   - raw write: the same amount written (and flushed) into the file system
//     of the receive folder;
//   - the ceiling: the smallest of those four;
//   - the bench's own sending phone alone, hashing, sealing and writing into
//     a sink,
//     to show that it is not what limits peer -> engine;
//   - a sealed file transfer engine -> peer (the peer checks order, content
//     and the closing digest) and peer -> engine (into the receive folder,
//     flushed, checked against the digest), each as MB/s and as a ratio to
//     raw TCP and to the ceiling;
//   - the program's peak resident memory during each transfer, above what it
//     holds idle;
//   - the delay from a clip.text sent by another peer to the engine's Clip
//     event: idle and during each transfer (median);
//   - the program's resident memory after a phone started six clip images of
//     the largest size and ended none (a session keeps two open).
//
// The peers frame the bulk data on threads of their own and do a real peer's
// work on it: the sending one hashes each chunk as it seals it and ends with
// that digest, the receiving one hashes what it opens and checks the end
// against it (and compares the bytes). Both ends run on this machine, so the
// ratios say what a user sees with a phone or PC of the same speed beside the
// program. Before each timed step that touches the disk, the file system is
// synced, so that no step pays for the write-back of an earlier one.
//
// Usage: zelto_bench [--mib N] [--rounds N]
//   --mib     size of the transferred files and of the reference runs (>= 256)
//   --rounds  clips for the idle latency median (default 100)
// Build with CMAKE_BUILD_TYPE=Release and without sanitizers for figures that mean anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/network.hpp"
#include "core/engine/receive.hpp"
#include "core/engine/transfer.hpp"
#include "core/protocol/blocking_io.hpp"
#include "tests/support/peer/peer_files.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

void check(bool ok, const char* what) {
  if (!ok) throw Error(std::string(what) + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------- content

// Every file of the run is this block over and over; chunks never straddle
// two blocks because the block is a whole number of chunks.
constexpr std::size_t BLOCK = 4 * CHUNK_SIZE;

const std::vector<std::uint8_t>& block() {
  static const std::vector<std::uint8_t> b = [] {
    std::vector<std::uint8_t> v(BLOCK);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + i / 4099);
    return v;
  }();
  return b;
}

std::string content_digest(std::uint64_t total) {
  crypto::Sha256 h;
  for (std::uint64_t done = 0; done < total; done += BLOCK) h.update(crypto::ByteView(block()).first(std::min<std::uint64_t>(BLOCK, total - done)));
  return h.finish_hex();
}

void write_content(const std::filesystem::path& p, std::uint64_t total) {
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < total; done += BLOCK)
    out.write(reinterpret_cast<const char*>(block().data()), static_cast<std::streamsize>(std::min<std::uint64_t>(BLOCK, total - done)));
}

// ---------------------------------------------------------------- raw figures

// Writes back what earlier steps left dirty (and lets the file system settle
// the blocks of files they deleted), so a timed step pays for itself only.
void settle_disk() { ::sync(); }

// A loopback TCP connection whose far end reads and drops everything until
// the near end shuts its writing down; `finish` waits for the reader.
struct Sink {
  int listener = -1;
  int fd = -1;
  std::thread reader;

  Sink() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listener, 1) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    reader = std::thread([l = listener] {
      int in = ::accept(l, nullptr, nullptr);
      if (in < 0) return;
      std::vector<char> buf(proto::MAX_SEALED_RECORD);
      while (::read(in, buf.data(), buf.size()) > 0) {
      }
      ::close(in);
    });
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  }
  // Everything written has been read.
  void finish() {
    ::shutdown(fd, SHUT_WR);
    if (reader.joinable()) reader.join();
  }
  ~Sink() {
    finish();
    ::close(fd);
    ::close(listener);
  }
};

// A plain copy of `total` bytes through a loopback TCP connection.
double raw_tcp(std::uint64_t total) {
  Sink sink;
  std::vector<char> chunk(CHUNK_SIZE, 'x');
  auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    ssize_t n = ::write(sink.fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent));
    check(n > 0, "write");
    sent += static_cast<std::uint64_t>(n);
  }
  sink.finish();
  return mb_per_s(total, seconds_since(start));
}

// Sealing whole chunk frames into one kept buffer, as the session writer does.
double raw_seal(std::uint64_t total) {
  proto::SealedDirection dir(crypto::random_bytes(32));
  proto::WireMessage m(json::Value{{"id", "0123456789abcdef"}, {"seq", 1}, {"t", "chunk"}},
                       proto::Bytes(block().begin(), block().begin() + CHUNK_SIZE));
  proto::Bytes frame;
  auto start = Clock::now();
  std::size_t sink = 0;
  for (std::uint64_t done = 0; done < total; done += CHUNK_SIZE) sink += dir.frame_into(m, frame);
  double s = seconds_since(start);
  if (sink == 0) std::puts("");
  return mb_per_s(total, s);
}

// The digest both ends compute over the whole file, fed a chunk at a time.
double raw_sha256(std::uint64_t total) {
  crypto::Sha256 hash;
  auto start = Clock::now();
  for (std::uint64_t done = 0; done < total; done += CHUNK_SIZE)
    hash.update(crypto::ByteView(block()).subspan(done % BLOCK, CHUNK_SIZE));
  double s = seconds_since(start);
  if (hash.finish_hex().empty()) std::puts("");
  return mb_per_s(total, s);
}

// Chunk-sized writes into a new file of the receive folder, then the flush
// the receiver does before it reports the file.
double raw_write(const std::filesystem::path& folder, std::uint64_t total) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path p = folder / "write-test.bin";
  settle_disk();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open");
  auto start = Clock::now();
  for (std::uint64_t done = 0; done < total; done += CHUNK_SIZE) {
    const std::uint8_t* data = block().data() + done % BLOCK;
    std::size_t off = 0;
    while (off < CHUNK_SIZE) {
      ssize_t n = ::write(fd, data + off, CHUNK_SIZE - off);
      check(n > 0, "write");
      off += static_cast<std::size_t>(n);
    }
  }
  check(::fsync(fd) == 0, "fsync");
  double s = seconds_since(start);
  ::close(fd);
  std::filesystem::remove(p);
  return mb_per_s(total, s);
}

// ---------------------------------------------------------------- memory

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

// Sets the peak resident size back to the current one (so that a peak
// belongs to one transfer); false where the kernel does not offer it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------- peers

void set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void read_exactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
    if (r <= 0) throw Error(r == 0 ? "connection closed" : std::strerror(errno));
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

void write_exactly(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(std::strerror(errno));
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The receiving phone of engine -> peer: opens every frame, checks the chunks'
// order and bytes, hashes them and checks the end's digest against its own.
// Returns when the end arrived.
void receive_stream(test::ScriptedPeer& peer, const std::string& id, std::uint64_t total, const std::string& digest) {
  proto::SealedDirection& dir = peer.recv_direction();
  const int fd = peer.fd();
  proto::Bytes record;
  std::uint64_t got = 0, seq = 0;
  crypto::Sha256 hash;
  for (;;) {
    std::uint8_t len[4];
    read_exactly(fd, len, 4);
    const std::uint32_t n = proto::read_be32(len);
    proto::check_sealed_length(n);
    record.resize(n);
    read_exactly(fd, record.data(), n);
    dir.open_record(record);
    const std::uint32_t h = proto::read_be32(record.data());
    json::Value header = json::parse(std::span<const std::uint8_t>(record).subspan(4, h));
    if (header.value("id", "") != id) continue;  // a ping, or something else
    const std::string kind = header.value("t", "");
    const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(record).subspan(4 + h);
    if (kind == "chunk") {
      if (header.value("seq", std::uint64_t{0}) != seq++) throw Error("chunk out of order");
      if (payload.size() > CHUNK_SIZE || got % CHUNK_SIZE != 0 ||
          std::memcmp(payload.data(), block().data() + got % BLOCK, payload.size()) != 0)
        throw Error("chunk with wrong bytes");
      hash.update(payload);
      got += payload.size();
    } else if (kind == "end") {
      if (got != total) throw Error("short transfer");
      const std::string carried = header.value("sha256", "");
      if (carried != hash.finish_hex() || carried != digest) throw Error("digest mismatch");
      return;
    }
  }
}

// Lends nothing back: the sending phone frames from its own buffers.
struct NoLender final : proto::PlaintextLender {
  void give_back(std::size_t) noexcept override {}
};

// The sending phone of peer -> engine: one thread hashes and seals the chunks
// into a ring of frame buffers, another writes them, as a phone with a fast
// cipher would. The end follows the last chunk with the digest computed on
// the way, which must be `digest`.
void send_stream(proto::SealedDirection& dir, int fd, const std::string& id, std::uint64_t total,
                 const std::string& digest) {
  constexpr std::size_t RING = 4;
  struct Frame {
    proto::Bytes bytes;
    std::size_t length = 0;
    bool full = false;
  };
  std::vector<Frame> ring(RING);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;

  std::thread writer([&] {
    pthread_setname_np(pthread_self(), "peer-write");
    try {
      for (std::size_t i = 0;; ++i) {
        Frame& f = ring[i % RING];
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return f.full || (done && !f.full); });
          if (!f.full) return;
        }
        write_exactly(fd, f.bytes.data(), f.length);
        {
          std::lock_guard lock(m);
          f.full = false;
        }
        cv.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(m);
      failure = std::current_exception();
      done = true;
      cv.notify_all();
    }
  });

  auto lender = std::make_shared<NoLender>();
  const std::string prefix = "{\"id\":\"" + id + "\",\"seq\":";
  proto::Bytes plain(4 + 128 + CHUNK_SIZE);
  std::size_t i = 0;
  auto put = [&](const proto::WireMessage& msg) {
    Frame& f = ring[i++ % RING];
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return !f.full || failure; });
      if (failure) std::rethrow_exception(failure);
    }
    f.length = dir.frame_into(msg, f.bytes);
    {
      std::lock_guard lock(m);
      f.full = true;
    }
    cv.notify_all();
  };
  crypto::Sha256 hash;
  try {
    std::uint64_t seq = 0;
    for (std::uint64_t done_bytes = 0; done_bytes < total; done_bytes += CHUNK_SIZE, ++seq) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, total - done_bytes));
      const std::string header = prefix + std::to_string(seq) + ",\"t\":\"chunk\"}";
      proto::put_be32(plain.data(), static_cast<std::uint32_t>(header.size()));
      std::memcpy(plain.data() + 4, header.data(), header.size());
      std::memcpy(plain.data() + 4 + header.size(), block().data() + done_bytes % BLOCK, n);
      hash.update(crypto::ByteView(plain.data() + 4 + header.size(), n));
      put(proto::WireMessage(proto::BorrowedPlaintext(lender, 0, crypto::ByteView(plain.data(), 4 + header.size() + n))));
    }
    const std::string computed = hash.finish_hex();
    if (computed != digest) throw Error("the sending phone hashed other bytes");
    put(proto::WireMessage(json::Value{{"id", id}, {"sha256", computed}, {"t", "end"}}));
  } catch (...) {
    std::lock_guard lock(m);
    if (!failure) failure = std::current_exception();
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  writer.join();
  if (failure) std::rethrow_exception(failure);
}

// The bench's sending phone alone: the same frames into a sink. A transfer
// peer -> engine well below this is not limited by the phone.
double phone_alone(std::uint64_t total, const std::string& digest) {
  Sink sink;
  proto::SealedDirection dir(crypto::random_bytes(32));
  auto start = Clock::now();
  send_stream(dir, sink.fd, crypto::random_hex_id(), total, digest);
  sink.finish();
  return mb_per_s(total, seconds_since(start));
}

// ---------------------------------------------------------------- the run

struct TransferFigures {
  double mb_s = 0;
  double peak_above_idle_mib = 0;
  std::vector<double> clip_ms;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  test::TempDir dir;
  rt::Runtime runtime;
  std::shared_ptr<Engine> engine;
  test::PeerIdentity me = test::PeerIdentity::fresh("Bench", "android");
  test::PeerIdentity other = test::PeerIdentity::fresh("Clipper", "android");
  test::ScriptedPeer peer{me};
  test::ScriptedPeer clipper{other};
  std::uint64_t idle_kib = 0;

  std::filesystem::path inbox() const { return dir.path() / "inbox"; }

  Bench() {
    EngineOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.data_dir = dir / "data";
    o.interfaces = [] { return std::optional<std::vector<lan::IfAddr>>(std::vector<lan::IfAddr>{}); };
    o.diagnostics = [](const std::string&) {};
    runtime.start();
    // Named threads, for a profiler's view of where the time goes.
    net::post(runtime.executor(), [] { pthread_setname_np(pthread_self(), "engine"); });
    engine = start_engine_core(runtime, std::move(o));
    engine->config.with([&](Config& c) {
      upsert_peer(c, me.peer_record());
      upsert_peer(c, other.peer_record());
      c.settings.download_dir = inbox().string();
      save_config(c);
    });
    for (test::ScriptedPeer* p : {&peer, &clipper}) {
      p->connect(engine->port);
      p->client_handshake();
      p->set_recording(false);
      next_event<ev::PeerConnected>();
    }
  }

  // What the program holds idle, taken right before the transfers.
  void note_idle() { idle_kib = status_kib("VmRSS:"); }
  ~Bench() {
    peer.close();
    clipper.close();
    runtime.stop();
    runtime.join();
  }

  template <class T>
  T next_event() {
    for (;;) {
      auto e = engine->events.blocking_pop_for(std::chrono::seconds(30));
      if (!e.has_value()) throw Error("no event from the engine");
      if (auto* v = std::get_if<T>(&*e.value)) return std::move(*v);
    }
  }

  // The clip peer sends a clip.text every 2 ms while `running`; each text is
  // its index, and sent[index] the time it went out.
  struct Clips {
    std::atomic<bool> running{true};
    std::vector<std::atomic<std::int64_t>> sent = std::vector<std::atomic<std::int64_t>>(100000);
    std::atomic<std::size_t> count{0};
  };

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  std::thread start_clips(Clips& clips) {
    return std::thread([this, &clips] {
      pthread_setname_np(pthread_self(), "clips");
      for (std::size_t i = 0; clips.running && i < clips.sent.size(); ++i) {
        proto::WireMessage m = test::clip_text_message(std::to_string(i));
        clips.sent[i] = now_ns();
        clips.count = i + 1;
        clipper.send(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  // Takes events until `done` says the transfer is over; clips of the other
  // peer add their delays to `ms`.
  template <class Done>
  void pump(Clips& clips, std::vector<double>& ms, Done done) {
    for (;;) {
      auto e = engine->events.blocking_pop_for(std::chrono::seconds(60));
      if (!e.has_value()) throw Error("no event from the engine");
      if (auto* c = std::get_if<ev::Clip>(&*e.value)) {
        if (c->peer == other.id) {
          std::size_t i = std::stoull(c->content.text);
          ms.push_back(static_cast<double>(now_ns() - clips.sent[i].load()) / 1e6);
        }
        continue;
      }
      if (done(*e.value)) return;
    }
  }

  double idle_clip_ms(int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      proto::WireMessage m = test::clip_text_message("idle " + std::to_string(i));
      auto start = Clock::now();
      clipper.send(m);
      next_event<ev::Clip>();
      ms.push_back(seconds_since(start) * 1000);
    }
    return median(ms);
  }

  // The engine offers a file; the peer accepts and checks it. Timed from the
  // accept to the peer's check of the end.
  TransferFigures to_peer(std::uint64_t total, const std::string& digest) {
    std::filesystem::path file = dir / "out.bin";
    write_content(file, total);
    auto offered = std::make_shared<std::promise<std::string>>();
    auto id_future = offered->get_future();
    net::co_spawn(engine->executor(), send_file(engine, me.id, file.string(), std::nullopt, std::nullopt),
                  [offered](std::exception_ptr e, std::string id) {
                    if (e) {
                      offered->set_exception(e);
                    } else {
                      offered->set_value(id);
                    }
                  });
    test::FileOffer offer = test::expect_offer(peer);
    if (id_future.get() != offer.id) throw Error("offer id mismatch");
    set_blocking(peer.fd());
    settle_disk();

    TransferFigures f;
    reset_peak();
    Clips clips;
    std::thread clipping = start_clips(clips);
    auto start = Clock::now();
    peer.send(json::Value{{"id", offer.id}, {"t", "file.accept"}});
    auto received = std::async(std::launch::async, [&] {
      pthread_setname_np(pthread_self(), "peer-read");
      receive_stream(peer, offer.id, total, digest);
      return seconds_since(start);
    });
    pump(clips, f.clip_ms, [&](const Event& e) { return std::holds_alternative<ev::FileDone>(e); });
    const double s = received.get();
    clips.running = false;
    clipping.join();
    f.mb_s = mb_per_s(total, s);
    f.peak_above_idle_mib = mib(status_kib("VmHWM:") - idle_kib);
    std::filesystem::remove(file);
    return f;
  }

  // The peer offers a file; the engine writes it into the receive folder.
  // Timed from the accept to the engine's fileDone (after its flush).
  TransferFigures from_peer(std::uint64_t total, const std::string& digest) {
    const std::string id = crypto::random_hex_id();
    peer.send(json::Value{{"id", id}, {"name", "in.bin"}, {"size", total}, {"t", "file.offer"}});
    proto::WireMessage answer = peer.expect("file.accept", std::chrono::seconds(10));
    if (proto::header_str(answer, "id") != id) throw Error("accept of another offer");
    set_blocking(peer.fd());
    settle_disk();

    TransferFigures f;
    reset_peak();
    Clips clips;
    std::thread clipping = start_clips(clips);
    auto start = Clock::now();
    auto sent = std::async(std::launch::async, [&] {
      pthread_setname_np(pthread_self(), "peer-seal");
      send_stream(peer.send_direction(), peer.fd(), id, total, digest);
    });
    std::optional<std::string> path;
    pump(clips, f.clip_ms, [&](const Event& e) {
      if (auto* d = std::get_if<ev::FileDone>(&e)) {
        path = d->path;
        return true;
      }
      if (auto* d = std::get_if<ev::FileFailed>(&e)) throw Error("receive failed: " + d->reason);
      return false;
    });
    const double s = seconds_since(start);
    sent.get();
    clips.running = false;
    clipping.join();
    f.mb_s = mb_per_s(total, s);
    f.peak_above_idle_mib = mib(status_kib("VmHWM:") - idle_kib);
    if (!path || std::filesystem::file_size(*path) != total) throw Error("the received file has the wrong size");
    std::filesystem::remove(*path);
    return f;
  }

  // The phone starts six clip images of the largest size and ends none; a
  // text after them tells that every chunk has been handled. The growth of
  // the resident memory, in MiB.
  double unfinished_images() {
    const std::uint64_t before = status_kib("VmRSS:");
    for (int i = 0; i < 6; ++i) {
      const std::string id = crypto::random_hex_id();
      peer.send(json::Value{{"hash", std::string(64, '0')}, {"id", id}, {"mime", "image/png"},
                            {"size", MAX_CLIP_IMAGE}, {"t", "clip.image"}});
      std::uint64_t seq = 0;
      for (std::uint64_t at = 0; at < MAX_CLIP_IMAGE; at += CHUNK_SIZE) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, MAX_CLIP_IMAGE - at));
        const std::uint8_t* from = block().data() + at % BLOCK;
        peer.send(json::Value{{"id", id}, {"seq", seq++}, {"t", "chunk"}}, crypto::Bytes(from, from + n));
      }
    }
    peer.send(test::clip_text_message("after the images"));
    for (;;) {
      ev::Clip c = next_event<ev::Clip>();
      if (c.peer == me.id && c.content.text == "after the images") break;
    }
    return mib(status_kib("VmRSS:") - before);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib_count = 256;
  int rounds = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--mib") mib_count = std::max<std::uint64_t>(256, std::stoull(argv[i + 1]));
    if (arg == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  const std::uint64_t total = mib_count << 20;
  try {
    const std::string digest = content_digest(total);
    Bench bench;
    const double tcp = raw_tcp(total);
    const double seal = raw_seal(total);
    const double sha = raw_sha256(total);
    const double write = raw_write(bench.inbox(), total);
    const double ceiling = std::min({tcp, seal, sha, write});
    const double phone = phone_alone(total, digest);
    const double idle_ms = bench.idle_clip_ms(rounds);
    bench.note_idle();
    const bool peaks = reset_peak();
    TransferFigures out = bench.to_peer(total, digest);
    TransferFigures in = bench.from_peer(total, digest);
    const double images = bench.unfinished_images();

    std::printf("raw TCP loopback copy                %9.1f MB/s\n", tcp);
    std::printf("raw AES-256-GCM seal (256 KiB)       %9.1f MB/s\n", seal);
    std::printf("raw SHA-256 (256 KiB pieces)         %9.1f MB/s\n", sha);
    std::printf("raw write + fsync (receive folder)   %9.1f MB/s\n", write);
    std::printf("ceiling (smallest of the four)       %9.1f MB/s\n", ceiling);
    std::printf("the sending phone alone, into a sink %9.1f MB/s\n", phone);
    // Sending reads the file from the page cache and writes nothing to disk:
    // its own stages' ceiling leaves the write out.
    const double sending_ceiling = std::min({tcp, seal, sha});
    const auto line = [&](const char* what, const TransferFigures& f, const char* note) {
      std::printf("%-36s %9.1f MB/s  %5.1f %% of raw TCP  %5.1f %% of ceiling%s\n", what, f.mb_s, 100 * f.mb_s / tcp,
                  100 * f.mb_s / ceiling, note);
    };
    char label[64], note[96];
    std::snprintf(label, sizeof label, "engine -> peer (%llu MiB, sealed)", static_cast<unsigned long long>(mib_count));
    std::snprintf(note, sizeof note, "  (%.1f %% of TCP, AES, SHA's %.1f)", 100 * out.mb_s / sending_ceiling,
                  sending_ceiling);
    line(label, out, note);
    std::snprintf(label, sizeof label, "peer -> engine (%llu MiB, sealed)", static_cast<unsigned long long>(mib_count));
    line(label, in, "");
    std::printf("resident memory: idle %.1f MiB; peak above idle: engine -> peer %.1f MiB, peer -> engine %.1f MiB%s\n",
                mib(bench.idle_kib), out.peak_above_idle_mib, in.peak_above_idle_mib,
                peaks ? "" : " (peaks since the start: this kernel cannot reset them)");
    std::printf("six unfinished 20 MiB clip images from one phone: resident memory %+.1f MiB (two are kept open)\n",
                images);
    std::printf("clip.text from another peer -> Clip event, median: idle %.3f ms (%d), during engine -> peer %.3f ms "
                "(%zu), during peer -> engine %.3f ms (%zu)\n",
                idle_ms, rounds, median(out.clip_ms), out.clip_ms.size(), median(in.clip_ms), in.clip_ms.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelto_bench: %s\n", full_error_text(e).c_str());
    return 1;
  }
  return 0;
}
