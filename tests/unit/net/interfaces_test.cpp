#include "core/net/interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace zelto::lan {
namespace {

// Reads the machine's adapter list only; no traffic is sent.
TEST(SystemInterfaces, ListsLoopbackWithMaskAndPrefix) {
  auto list = system_interfaces();
  ASSERT_TRUE(list.has_value());
  auto lo = std::find_if(list->begin(), list->end(),
                         [](const IfAddr& e) { return e.family == AF_INET && e.addr == "127.0.0.1"; });
  ASSERT_NE(lo, list->end());
  EXPECT_FALSE(lo->name.empty());
  EXPECT_EQ(lo->netmask, "255.0.0.0");
  EXPECT_EQ(lo->prefix, 8);
}

TEST(SystemInterfaces, PrefixMatchesTheMaskOfEveryEntry) {
  auto list = system_interfaces();
  ASSERT_TRUE(list.has_value());
  for (const IfAddr& e : *list) {
    ASSERT_TRUE(e.family == AF_INET || e.family == AF_INET6) << e.name;
    unsigned char addr[16], mask[16];
    ASSERT_EQ(inet_pton(e.family, e.addr.c_str(), addr), 1) << e.addr;
    ASSERT_EQ(inet_pton(e.family, e.netmask.c_str(), mask), 1) << e.netmask;
    std::size_t ones = 0;
    for (std::size_t i = 0; i < (e.family == AF_INET ? 4u : 16u); ++i) ones += std::bitset<8>(mask[i]).count();
    EXPECT_EQ(e.prefix, ones) << e.name << " " << e.netmask;
    // A broadcast, when present, must be IPv4 text that parses.
    if (e.broadcast) {
      EXPECT_EQ(e.family, AF_INET);
      EXPECT_EQ(inet_pton(AF_INET, e.broadcast->c_str(), addr), 1) << *e.broadcast;
    }
  }
}

}  // namespace
}  // namespace zelto::lan
