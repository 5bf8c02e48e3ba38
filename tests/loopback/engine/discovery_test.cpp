// The UDP discovery responder on the engine's port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~UdpClient() { ::close(fd_); }
  void send(std::uint16_t port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `ms`, or none.
  std::optional<std::string> recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(Discovery, RequestsAreAnsweredToTheirSender) {
  EngineHarness h;
  UdpClient client;
  // A fresh configuration is named by the host name: set a known one.
  h.engine->config.with([](Config& c) { c.name = "PC"; });
  const std::string expected = R"({"id":")" + get_device_id(*h.engine) + R"(","name":"PC","port":)" +
                               std::to_string(h.port()) + R"(,"t":"here","v":1})";
  for (const char* request : {R"({"t":"discover"})", R"({"t":"discover","x":1})", " {\"t\" : \"discover\"} "}) {
    client.send(h.port(), request);
    EXPECT_EQ(client.recv(2000), expected) << request;
    EXPECT_EQ(client.recv(100), std::nullopt) << "exactly one answer";
  }
  // A new device name is announced from the next answer on.
  h.engine->config.with([](Config& c) { c.name = "Büro \"PC\""; });
  client.send(h.port(), R"({"t":"discover"})");
  EXPECT_NE(client.recv(2000)->find(R"("name":"Büro \"PC\"")"), std::string::npos);
}

TEST(Discovery, EverythingElseGetsNoAnswer) {
  EngineHarness h;
  UdpClient client;
  std::string padded = R"({"t":"discover","pad":")" + std::string(2100, 'x') + "\"}";
  std::string at_limit = R"({"t":"discover","pad":")" + std::string(2048 - 25, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 2048u);
  const std::string ignored[] = {
      R"({"t":"Discover"})", R"({"t":"discover "})", R"({"t":5})", R"(["discover"])", "", "not json",
      R"({"t":"discover"} x)", padded,
  };
  for (const auto& d : ignored) {
    client.send(h.port(), d);
    EXPECT_EQ(client.recv(150), std::nullopt) << d.substr(0, 40);
  }
  // The responder is still running and answers a request at the length limit.
  client.send(h.port(), at_limit);
  EXPECT_TRUE(client.recv(2000).has_value());
}
