#include "core/lan/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/loopback/lan/listener.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::lan {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::Listener;

// Short limits so silent hosts cost little; generous enough for a loaded machine.
const ProbeTimeouts FAST{2000ms, 300ms};

IpAddress addr(const std::string& text) { return boost::asio::ip::make_address(text); }

// The limits count in whole milliseconds and may end a fraction early; the
// check is that the probe waited, not that it failed at once.
bool waited_for(std::chrono::steady_clock::duration took, std::chrono::milliseconds limit) {
  return took >= limit - 5ms;
}

const std::string GREETING =
    std::string("\x00\x00\x00\x57", 4) +
    R"({"id":"probe","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","t":"hello","v":1})";

// A JSON object of exactly `size` bytes whose "t" is "hello".
std::string hello_of_size(std::size_t size) {
  std::string head = R"({"t":"hello","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Probe, GreetingBytesAreExact) {
  proto::Bytes g = probe_greeting();
  EXPECT_EQ(std::string(g.begin(), g.end()), GREETING);

  Listener peer("127.0.0.1", frame(R"({"t":"hello"})"));
  EXPECT_TRUE(probe_host(addr("127.0.0.1"), peer.port(), FAST));
  peer.join();
  EXPECT_EQ(peer.greeting(), GREETING);
}

TEST(Probe, ScriptedPcAnswersAsTheEngineWould) {
  test::ScriptedPeer pc(test::PeerIdentity::fresh("Desk PC", "windows"));
  const std::uint16_t port = pc.listen();
  // The scripted side reads our greeting as a hello, answers with its own and
  // sees the probe hang up.
  auto served = std::async(std::launch::async, [&] {
    pc.accept();
    json::Value hello = pc.read_hello();
    pc.answer_hello();
    pc.expect_closed();
    return hello;
  });
  EXPECT_TRUE(probe_host(addr("127.0.0.1"), port, FAST));
  json::Value hello = served.get();
  EXPECT_EQ(hello["id"], "probe");
  EXPECT_EQ(hello["v"], 1);
}

struct ReplyCase {
  const char* what;
  std::string reply;
  bool close_at_once;
  bool expected;
};

TEST(Probe, RepliesDecideTheAnswer) {
  const std::string real_hello =
      R"({"id":"0123456789abcdef","name":"Desk PC","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","t":"hello","v":1})";
  const ReplyCase cases[] = {
      {"the engine's hello", frame(real_hello), false, true},
      {"a bare hello, then closed", frame(R"({"t":"hello"})"), true, true},
      {"a valid 8,192-byte hello", frame(hello_of_size(8192)), false, true},
      {"length 8,193 with a valid hello behind it", frame(hello_of_size(8193)), false, false},
      {"length 0", testing::be32(0), false, false},
      {"Hello in another case", frame(R"({"t":"Hello"})"), false, false},
      {"HELLO", frame(R"({"t":"HELLO"})"), false, false},
      {"t not a string", frame(R"({"t":1})"), false, false},
      {"no t", frame(R"({"v":1})"), false, false},
      {"an array", frame(R"(["hello"])"), false, false},
      {"a string", frame(R"("hello")"), false, false},
      {"not JSON", frame("hello"), false, false},
      {"JSON with trailing bytes", frame(R"({"t":"hello"}x)"), false, false},
      {"a body shorter than its length, then closed", testing::be32(20) + R"({"t":"hello"})", true, false},
      {"half a length, then closed", std::string("\x00\x00", 2), true, false},
      {"closed without a reply", "", true, false},
  };
  for (const auto& c : cases) {
    Listener peer("127.0.0.2", c.reply, c.close_at_once);
    EXPECT_EQ(probe_host(addr("127.0.0.2"), peer.port(), FAST), c.expected) << c.what;
    peer.join();
    EXPECT_EQ(peer.greeting(), GREETING) << c.what;
    if (!c.close_at_once) {
      EXPECT_TRUE(peer.closed_by_prober()) << c.what;
    }
  }
}

TEST(Probe, SilentHostIsGivenUpAfterTheReadLimit) {
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"no reply at all", ""},
      {"a length and part of the body", testing::be32(40) + R"({"t":"hel)"},
  };
  for (const auto& c : cases) {
    Listener peer("127.0.0.3", c.reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_host(addr("127.0.0.3"), peer.port(), FAST)) << c.what;
    EXPECT_TRUE(waited_for(std::chrono::steady_clock::now() - start, FAST.io)) << c.what;
    peer.join();
    EXPECT_EQ(peer.greeting(), GREETING) << c.what;
    // The listener was still holding on when the probe hung up.
    EXPECT_TRUE(peer.closed_by_prober()) << c.what;
  }
}

TEST(Probe, RefusedPortIsFalse) {
  // Bound but not listening: connections to it are refused.
  int fd = testing::bound_socket("127.0.0.4", 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(probe_host(addr("127.0.0.4"), testing::local_port(fd), FAST));
  ::close(fd);
}

TEST(Probe, ConnectionThatNeverCompletesIsGivenUpAfterTheConnectLimit) {
  // A listener that never accepts, with its queue filled: Linux drops further
  // connection requests, so the next connect neither completes nor fails.
  int fd = testing::bound_socket("127.0.0.5", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  const std::uint16_t port = testing::local_port(fd);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  const ProbeTimeouts limits{200ms, 5000ms};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_host(addr("127.0.0.5"), port, limits));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(waited_for(took, limits.connect));
  EXPECT_LT(took, limits.io);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

}  // namespace
}  // namespace zelto::lan
