// Loopback throughput and latency of the transfer path, each against a
// reference measured in the same run:
//   - raw TCP: a plain socket copy between two threads;
//   - raw AES-256-GCM: sealing frames of the size file chunks travel in;
//   - raw SHA-256: the digest both ends compute over the file;
//   - a sealed file transfer from the engine to a scripted peer, which checks
//     the digest as a phone does;
//   - the time from a clip.text queued by the peer to the engine's Clip event.
//
// Usage: zelto_bench [--mib N] [--rounds N]
//   --mib     size of the transferred file and of the reference copies (>= 256)
//   --rounds  clips for the latency median (default 100)
// Build with CMAKE_BUILD_TYPE=Release and without sanitizers for figures that mean anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/network.hpp"
#include "core/engine/receive.hpp"
#include "core/engine/transfer.hpp"
#include "tests/support/peer_files.hpp"
#include "tests/support/peer_messages.hpp"
#include "tests/support/scripted_peer.hpp"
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

// A plain copy of `total` bytes through a loopback TCP connection.
double raw_tcp(std::uint64_t total) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener, 1) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  std::thread reader([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(proto::MAX_SEALED_RECORD);
    std::uint64_t got = 0;
    while (got < total) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  std::vector<char> chunk(CHUNK_SIZE, 'x');
  auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    ssize_t n = ::write(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent));
    check(n > 0, "write");
    sent += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  double s = seconds_since(start);
  ::close(fd);
  ::close(listener);
  return mb_per_s(total, s);
}

// Sealing whole chunk messages, as the session writer does.
double raw_seal(std::uint64_t total) {
  proto::SealedDirection dir(crypto::random_bytes(32));
  proto::WireMessage m(json::Value{{"id", "0123456789abcdef"}, {"seq", 1}, {"t", "chunk"}},
                       proto::Bytes(CHUNK_SIZE, 0x5a));
  auto start = Clock::now();
  std::size_t sink = 0;
  for (std::uint64_t done = 0; done < total; done += CHUNK_SIZE) sink += dir.frame_for(m).size();
  double s = seconds_since(start);
  if (sink == 0) std::puts("");
  return mb_per_s(total, s);
}

// The digest both ends compute over the whole file.
double raw_sha256(std::uint64_t total) {
  proto::Bytes chunk(CHUNK_SIZE, 0x5a);
  crypto::Sha256 hash;
  auto start = Clock::now();
  for (std::uint64_t done = 0; done < total; done += CHUNK_SIZE) hash.update(chunk);
  double s = seconds_since(start);
  if (hash.finish_hex().empty()) std::puts("");
  return mb_per_s(total, s);
}

struct Bench {
  test::TempDir dir;
  rt::Runtime runtime;
  std::shared_ptr<Engine> engine;
  test::PeerIdentity me = test::PeerIdentity::fresh("Bench", "android");
  test::ScriptedPeer peer{me};

  Bench() {
    EngineOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.data_dir = dir / "data";
    o.interfaces = [] { return std::optional<std::vector<lan::IfAddr>>(std::vector<lan::IfAddr>{}); };
    o.diagnostics = [](const std::string&) {};
    runtime.start();
    engine = start_engine_core(runtime, std::move(o));
    engine->config.with([&](Config& c) {
      upsert_peer(c, me.peer_record());
      save_config(c);
    });
    peer.connect(engine->port);
    peer.client_handshake();
    peer.set_recording(false);
    next_event<ev::PeerConnected>();
  }
  ~Bench() {
    peer.close();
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

  // The engine offers a file of `total` bytes; the peer accepts, checks every
  // chunk's order and the digest of the end. Timed from the accept to the end.
  double transfer(std::uint64_t total) {
    std::filesystem::path file = dir / "file.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
      for (std::uint64_t done = 0; done < total; done += block.size()) out.write(block.data(), block.size());
    }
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

    auto start = Clock::now();
    peer.send(json::Value{{"id", offer.id}, {"t", "file.accept"}});
    crypto::Sha256 hash;
    std::uint64_t got = 0, seq = 0;
    for (;;) {
      proto::WireMessage m = peer.recv(std::chrono::seconds(30));
      std::string kind = proto::message_kind(m);
      if (kind == "chunk") {
        if (proto::header_u64(m, "seq") != seq++) throw Error("chunk out of order");
        hash.update(m.payload);
        got += m.payload.size();
      } else if (kind == "end") {
        if (proto::header_str(m, "sha256") != hash.finish_hex()) throw Error("digest mismatch");
        break;
      }
    }
    double s = seconds_since(start);
    if (got != total) throw Error("short transfer");
    next_event<ev::FileDone>();
    return mb_per_s(total, s);
  }

  // Median time from a clip.text sent by the peer to the engine's Clip event.
  double clip_latency_ms(int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      proto::WireMessage m = test::clip_text_message("clip " + std::to_string(i));
      auto start = Clock::now();
      peer.send(m);
      next_event<ev::Clip>();
      ms.push_back(seconds_since(start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int rounds = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--mib") mib = std::max<std::uint64_t>(256, std::stoull(argv[i + 1]));
    if (arg == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  const std::uint64_t total = mib << 20;
  try {
    double tcp = raw_tcp(total);
    double seal = raw_seal(total);
    double digest = raw_sha256(total);
    Bench bench;
    double sealed = bench.transfer(total);
    double latency = bench.clip_latency_ms(rounds);
    std::printf("raw TCP loopback copy            %9.1f MB/s\n", tcp);
    std::printf("raw AES-256-GCM seal (256 KiB)   %9.1f MB/s\n", seal);
    std::printf("raw SHA-256 (the file digest)    %9.1f MB/s\n", digest);
    std::printf("sealed file transfer (%llu MiB)  %9.1f MB/s\n", static_cast<unsigned long long>(mib), sealed);
    std::printf("transfer / raw TCP               %9.1f %%\n", 100 * sealed / tcp);
    std::printf("clip.text -> Clip event, median of %d: %.3f ms\n", rounds, latency);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelto_bench: %s\n", full_error_text(e).c_str());
    return 1;
  }
  return 0;
}
