// The engine's diagnostic lines: written whole, one write each, and only for
// what went wrong; a peer that simply leaves writes none.
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/handshakes.hpp"
#include "core/engine/outbound.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Standard error goes into a pipe while the object lives; text() is what
// arrived.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    if (::pipe(fds) != 0) throw Error("pipe");
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) return;
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~CapturedStderr() { restore(); }

  // Ends the capture and returns what was written.
  const std::string& text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved_);
    saved_ = -1;
    reader_.join();
    ::close(read_);
  }

  int read_ = -1;
  int saved_ = -1;
  std::string text_;
  std::thread reader_;
};

// Once every connection has ended, writes a last line on the engine's own
// thread, after whatever the connections wrote on their way out; the lines.
std::vector<std::string> lines_at_the_end(EngineHarness& h) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handshakes_in_progress(*h.engine) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  h.run([](std::shared_ptr<Engine> e) -> net::awaitable<int> {
    e->diag("[engine] end");
    co_return 0;
  }(h.engine));
  return h.diagnostics();
}

}  // namespace

TEST(EngineDiagnostics, LinesFromTwoThreadsReachStandardErrorWhole) {
  EngineHarness h([](EngineOptions& o) { o.diagnostics = nullptr; });
  const std::string filler(120, 'x');
  const int per_thread = 2000;
  std::string text;
  {
    CapturedStderr err;
    auto write_lines = [&](char who) {
      for (int i = 0; i < per_thread; ++i) h.engine->diag(std::string("[engine] ") + who + " " + filler);
    };
    std::thread a(write_lines, 'a');
    std::thread b(write_lines, 'b');
    a.join();
    b.join();
    text = err.text();
  }
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("[engine] ", 0) != 0) continue;  // another writer's (the sanitizers')
    ++lines;
    ASSERT_TRUE(line == "[engine] a " + filler || line == "[engine] b " + filler) << "a split line: " << line;
  }
  EXPECT_EQ(lines, std::size_t(2 * per_thread));
}

// A peer that closes between two frames ends its connection in order: before
// its first frame, after its hello, or during its session, inbound or dialled;
// so does one that resets the connection there (as a peer does that closes with
// bytes of ours unread).
TEST(EngineDiagnostics, APeerThatLeavesBetweenFramesWritesNoLine) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto leave = [reset](ScriptedPeer& p) {
      if (reset) {
        const linger now{1, 0};
        ASSERT_EQ(::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
      }
      p.close();
    };
    EngineHarness h;
    const PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
    h.add_peer(me);
    {
      ScriptedPeer p(me);
      p.connect(h.port());
      leave(p);
    }
    {
      ScriptedPeer p(me);
      p.connect(h.port());
      p.send_hello();
      p.read_hello_answer();
      leave(p);
    }
    {
      ScriptedPeer phone(me);
      phone.connect(h.port());
      phone.client_handshake();
      EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
      leave(phone);
    }
    EXPECT_EQ(h.wait_event<ev::PeerDisconnected>().id, me.id);

    ScriptedPeer pc(PeerIdentity::fresh("Desk", "windows"));
    const std::uint16_t port = pc.listen();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    h.add_peer(pc.identity(), addr);
    auto dial = [](net::awaitable<void> op) -> net::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    };
    std::future<bool> link = h.start(dial(connect_peer(h.engine, pc.identity().id, addr, pc.identity().psk)));
    pc.accept();
    pc.server_handshake();
    EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, pc.identity().id);
    leave(pc);
    EXPECT_EQ(h.wait_event<ev::PeerDisconnected>().id, pc.identity().id);
    ASSERT_EQ(link.wait_for(5s), std::future_status::ready);

    EXPECT_EQ(lines_at_the_end(h), std::vector<std::string>{"[engine] end"});
  }
}

// A code pairing whose requester leaves while the user decides is reported by
// its pairFailed event alone.
TEST(EngineDiagnostics, ACodePairingWhoseRequesterLeftWritesNoLine) {
  EngineHarness h;
  for (int i = 0; i < 3; ++i) {
    ScriptedPeer ghost(PeerIdentity::fresh("Ghost", "android"));
    ghost.connect(h.port());
    PairingRequester(ghost).start(PairMode::Code);
    const auto request = h.wait_event<ev::PairRequest>();
    ghost.close();
    EXPECT_EQ(h.wait_event<ev::PairFailed>().req, std::optional<std::uint64_t>(request.req));
  }
  EXPECT_EQ(lines_at_the_end(h), std::vector<std::string>{"[engine] end"});
}

// Anyone can make connections fail before they authenticate (unknown ids,
// from as many addresses as they like): a period takes a few of those lines,
// and the rest are counted, never a line each.
TEST(EngineDiagnostics, FailuresBeforeAuthenticationWriteAFewLinesAPeriodAndCountTheRest) {
  EngineHarness h([](EngineOptions& o) {
    o.limits.unauthenticated_end_lines = 3;
    o.limits.handshake_close_log_period = std::chrono::hours(1);
  });
  constexpr int FAILURES = 12;
  for (int i = 0; i < FAILURES; ++i) {
    ScriptedPeer stranger(PeerIdentity::fresh("Stranger"));
    stranger.connect(h.port());
    stranger.send_hello();
    EXPECT_EQ(stranger.recv_plain()["code"], "unknown_device");
    stranger.expect_closed();
  }
  const std::vector<std::string> lines = lines_at_the_end(h);
  std::size_t own = 0, counted = 0;
  for (const std::string& line : lines) {
    if (line.find(": unknown device ") != std::string::npos) ++own;
    if (line == "[engine] 1 more connection ended before authenticating, not logged one by one") ++counted;
  }
  EXPECT_EQ(own, 3u) << ::testing::PrintToString(lines);
  // The first one over the period's lines is told at once; the others at the
  // period's end, an hour away.
  EXPECT_EQ(counted, 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
}
