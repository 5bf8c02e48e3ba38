// Two whole programs on 127.0.0.1 with engine ports and discovery moved by the
// test seams (neither binds 53317, the multicast group is off): one finds the
// other by discovery and pairs it by code through its page host, the other's
// page accepts the code, and both list each other as paired.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/page_client.hpp"
#include "tests/support/program_place.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {


// Binds a socket of the given type to loopback port 0 so the kernel picks an unused port. It reads
// that port back with getsockname, then closes the socket so the program can bind the port itself.
std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it into the host's number.
  return ntohs(sa.sin_port);
}

// One program's home, its engine port, and where its discovery receives and
// announces to.
struct Pc {
  ProgramPlace place;
  // The engine port of this program. The test matches it against the "port" of devices found by
  // discovery.
  std::uint16_t port;
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<PageClient> page;

  Pc(std::uint16_t engine_port, std::uint16_t discovery_port, const std::string& receive, const std::string& target)
      : port(engine_port) {
    const std::string networks = Json::array({Json{{"name", "lo-test"},
                                                   {"ip", "127.0.0.1"},
                                                   {"netmask", "255.0.0.0"},
                                                   {"broadcast", target},
                                                   {"prefix", 8}}})
                                     .dump();
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_binary(), "--data", place.data.string(), "--hidden"},
        place.headless_env({"ZELTO_PAGE_HOST=1", "ZELTO_ENGINE_PORT=" + std::to_string(engine_port),
                            "ZELTO_ANNOUNCED_PORT=" + std::to_string(engine_port),
                            "ZELTO_DISCOVERY_PORT=" + std::to_string(discovery_port),
                            "ZELTO_DISCOVERY_BIND=" + receive, "ZELTO_DISCOVERY_SEND_FROM=127.0.0.1",
                            "ZELTO_LAN_NETWORKS=" + networks, "ZELTO_SCAN_PORT=" + std::to_string(engine_port)}));
    // Blocks for up to 60 seconds until the program prints its "[page-host] " line. The rest of
    // that line is handed to PageClient.
    page = std::make_unique<PageClient>(wait_for_line(*child, "[page-host] ", 60s));
  }
};

}  // namespace

TEST(LanPairProgram, TwoProgramsFindEachOtherAndPairByCode) {
  // Both programs share one UDP discovery port, while each gets its own TCP engine port.
  const std::uint16_t discovery = free_port(SOCK_DGRAM);
  Pc a(free_port(SOCK_STREAM), discovery, "127.0.0.2", "127.0.0.3");
  Pc b(free_port(SOCK_STREAM), discovery, "127.0.0.3", "127.0.0.2");

  // Gives an empty Json when the call fails or is refused, so connected_pc finds no peers and the
  // loop keeps polling.
  auto state_of = [](Pc& pc) {
    auto s = pc.page->invoke("get_state", Json::object());
    return s && s->ok ? s->value : Json();
  };
  ASSERT_TRUE(a.page->invoke("lan_discover", Json{{"enable", true}}));
  ASSERT_TRUE(b.page->invoke("lan_discover", Json{{"enable", true}}));
  auto listed = a.page->wait_event("lan", [&](const Json& p) {
    for (const Json& d : p["devices"])
      if (d["port"] == b.port) return true;
    return false;
  });
  ASSERT_TRUE(listed) << a.child->err_so_far();

  const std::string addr = "127.0.0.1:" + std::to_string(b.port);
  std::optional<PageClient::Reply> paired;
  // lan_pair answers only after b accepts, so it runs on its own thread with a 60-second limit.
  // Meanwhile this thread waits for a's code and b's request.
  std::thread pairing([&] { paired = a.page->invoke("lan_pair", Json{{"addr", addr}}, 60s); });
  auto code = a.page->wait_event("lanCode", [](const Json&) { return true; });
  auto asked = b.page->wait_event("engine", [](const Json& e) { return e.value("type", "") == "pairRequest"; });
  // When b is never asked, no answer is sent and the pairing thread ends on its own limit. The
  // join comes before the ASSERT so that no joinable thread is destroyed when the test returns
  // early.
  if (asked) b.page->invoke("answer_pair", Json{{"req", (*asked)["req"]}, {"accept", true}});
  pairing.join();
  ASSERT_TRUE(code && asked) << a.child->err_so_far() << b.child->err_so_far();
  // The code a shows must be the one b was asked to accept.
  EXPECT_EQ((*code)["code"], (*asked)["code"]);
  EXPECT_EQ((*code)["addr"], addr);
  ASSERT_TRUE(paired && paired->ok) << (paired ? paired->value.dump() : "no answer") << a.child->err_so_far();
  EXPECT_EQ(paired->value["addr"], addr);

  // Each lists the other as a connected PC once the dialer has run.
  auto connected_pc = [&](Pc& pc) {
    Json s = state_of(pc);
    // A state without "peers" reads as an empty array.
    for (const Json& p : s.value("peers", Json::array()))
      if (p.value("platform", "") == "windows" && p.value("connected", false)) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 200 ms for up to 60 seconds. The check after the loop repeats the test so that a
  // failure prints both programs' standard error.
  while (!(connected_pc(a) && connected_pc(b)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(connected_pc(a) && connected_pc(b)) << a.child->err_so_far() << b.child->err_so_far();
}
