/*
 * Checks how local addresses are chosen from an adapter table supplied through an InterfaceLister,
 * so each case runs on a fixed table and not on the machine's own list. local_ipv4s drops
 * loopback, link-local, IPv6 and unparsable entries. It puts real adapters first and virtual
 * adapters and 198.x addresses after, sorting each group byte by byte, and gives nothing when only
 * virtual adapters remain. local_networks keeps the usable IPv4 entries as LocalNet with mask,
 * broadcast and prefix, dropping repeats of an address and prefix, and sorts them by name then
 * address. Both give an empty result when the lister cannot read the list.
 */
#include "core/net/local_addresses.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace zelto::lan {
namespace {

using Texts = std::vector<std::string>;

// The /24 defaults go together; callers that change the mask also pass the matching prefix.
IfAddr v4(std::string name, std::string addr, std::string netmask = "255.255.255.0", std::uint8_t prefix = 24,
          std::optional<std::string> broadcast = std::nullopt) {
  return IfAddr{std::move(name), AF_INET, std::move(addr), std::move(netmask), std::move(broadcast), prefix};
}

IfAddr v6(std::string name, std::string addr) {
  // Every IPv6 entry gets the same /64 mask; these entries are there to check that they are
  // ignored.
  return IfAddr{std::move(name), AF_INET6, std::move(addr), "ffff:ffff:ffff:ffff::", std::nullopt, 64};
}

InterfaceLister table(std::vector<IfAddr> entries) {
  // The entries are captured by value, so the lister outlives the caller's vector and returns a
  // fresh copy on each call.
  return [entries] { return std::optional<std::vector<IfAddr>>(entries); };
}

// Listers that cannot read the system's list.
std::vector<InterfaceLister> failing_listers() {
  // Three failure shapes: an empty optional, a lister that throws, and a default-constructed
  // InterfaceLister holding no callable.
  return {
      [] { return std::optional<std::vector<IfAddr>>(); },
      []() -> std::optional<std::vector<IfAddr>> { throw std::runtime_error("no netlink"); },
      InterfaceLister(),
  };
}

// ---- local_ipv4s ----

struct Ipv4sCase {
  const char* what;
  std::vector<IfAddr> entries;
  Texts expected;
};

TEST(LocalIpv4s, Table) {
  const Ipv4sCase cases[] = {
      {"physical adapter before a virtual switch, although 172 sorts first as text",
       {v4("vEthernet (Default Switch)", "172.20.0.1"), v4("Ethernet", "192.168.1.20")},
       {"192.168.1.20", "172.20.0.1"}},
      {"only loopback and link-local",
       {v4("lo", "127.0.0.1", "255.0.0.0", 8), v4("lo", "127.255.3.4", "255.0.0.0", 8),
        v4("Ethernet", "169.254.10.3", "255.255.0.0", 16)},
       {}},
      {"an address on two adapters is listed twice",
       {v4("Wi-Fi", "192.168.1.20"), v4("Ethernet", "192.168.1.20")},
       {"192.168.1.20", "192.168.1.20"}},
      {"198.x is secondary whatever the adapter",
       {v4("Ethernet", "198.18.0.1"), v4("Wi-Fi", "200.1.1.1"), v4("Wi-Fi", "10.0.0.5")},
       {"10.0.0.5", "200.1.1.1", "198.18.0.1"}},
      {"texts compare byte by byte, a prefix first",
       {v4("a", "192.168.1.2"), v4("b", "192.168.1.10"), v4("c", "10.0.0.10"), v4("d", "10.0.0.1")},
       {"10.0.0.1", "10.0.0.10", "192.168.1.10", "192.168.1.2"}},
      {"secondary addresses are sorted among themselves",
       {v4("tun0", "10.8.0.9"), v4("VMware Network Adapter VMnet8", "10.8.0.10"), v4("Wi-Fi", "192.168.0.2")},
       {"192.168.0.2", "10.8.0.10", "10.8.0.9"}},
      {"IPv6 entries and unparsable texts are ignored; neighbours of the dropped ranges stay",
       {v6("Ethernet", "fe80::1"), v6("lo", "::1"), v4("x", "not an address"), v4("x", "192.168.01.2"),
        v4("e", "169.253.1.1"), v4("e", "169.255.1.1"), v4("e", "126.0.0.1"), v4("e", "128.0.0.1")},
       {"126.0.0.1", "128.0.0.1", "169.253.1.1", "169.255.1.1"}},
      {"an IPv4 text in an entry marked IPv6 is ignored", {IfAddr{"e", AF_INET6, "10.0.0.1", "", {}, 0}}, {}},
      {"no adapters", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_ipv4s(table(c.entries)), c.expected) << c.what;
  }
}

TEST(LocalIpv4s, EveryVirtualAdapterWordMarksSecondaryInAnyCase) {
  const char* names[] = {
      "vEthernet (WSL)",     "VMware Network Adapter VMnet1", "VirtualBox Host-Only Network", "tun0",
      "TAP-Windows Adapter", "Clash",                         "Meta",                         "WSL",
      "Loopback Pseudo-Interface 1"};
  for (const char* name : names) {
    auto got = local_ipv4s(table({v4(name, "10.1.1.1"), v4("Wi-Fi", "192.168.0.2")}));
    EXPECT_EQ(got, (Texts{"192.168.0.2", "10.1.1.1"})) << name;
    EXPECT_TRUE(is_virtual_adapter(name)) << name;
  }
  // Names without those words stay primary and sort by text.
  for (const char* name : {"Ethernet 2", "Wi-Fi", "eth0", "wlan0", "enp3s0", "wlp2s0", "br0", "bond0", "usb0"}) {
    auto got = local_ipv4s(table({v4(name, "10.1.1.1"), v4("Wi-Fi", "192.168.0.2")}));
    EXPECT_EQ(got, (Texts{"10.1.1.1", "192.168.0.2"})) << name;
    EXPECT_FALSE(is_virtual_adapter(name)) << name;
  }
}

TEST(LocalIpv4s, LinuxVirtualAdaptersGoLastByTheStartOfTheirName) {
  const char* names[] = {"docker0",    "br-3f2a9c1d7e04", "virbr0", "veth1a2b3c4", "vmnet8", "vboxnet0",
                         "lxcbr0",     "lxdbr0",          "podman0", "cni0",       "flannel.1", "tun0",
                         "tap0",       "wg0",             "tailscale0", "ztly5nhh4v", "Docker0"};
  for (const char* name : names) {
    // These names are matched by how they start, without regard to letter case, as Docker0 shows.
    auto got = local_ipv4s(table({v4(name, "172.17.0.1"), v4("wlp2s0", "192.168.50.10")}));
    EXPECT_EQ(got, (Texts{"192.168.50.10", "172.17.0.1"})) << name;
    // Alone, each such adapter yields no address at all.
    EXPECT_TRUE(local_ipv4s(table({v4(name, "172.17.0.1")})).empty()) << name;
  }
  // Those words inside a name are no Linux virtual adapter's name.
  for (const char* name : {"enp0s31f6", "wlan-docker", "mybr-1", "eth-wg"}) {
    // Here the matching words sit inside or at the end of a name, so the adapter stays real, keeps
    // its text order and is listed even when alone.
    auto got = local_ipv4s(table({v4(name, "172.17.0.1"), v4("wlp2s0", "192.168.50.10")}));
    EXPECT_EQ(got, (Texts{"172.17.0.1", "192.168.50.10"})) << name;
    EXPECT_EQ(local_ipv4s(table({v4(name, "172.17.0.1")})), (Texts{"172.17.0.1"})) << name;
  }
  // Docker's and libvirt's bridges beside the Wi-Fi: the Wi-Fi address first.
  auto got = local_ipv4s(table({v4("lo", "127.0.0.1", "255.0.0.0", 8), v4("docker0", "172.17.0.1", "255.255.0.0", 16),
                                v4("virbr0", "192.168.122.1"), v4("wlp2s0", "192.168.50.10")}));
  // Loopback drops out, the real wlp2s0 address leads, and the two bridge addresses follow in text
  // order.
  EXPECT_EQ(got, (Texts{"192.168.50.10", "172.17.0.1", "192.168.122.1"}));
}

// Virtual adapters are listed only beside a real one: alone they are the
// state without a network, whatever else the list holds.
TEST(LocalIpv4s, VirtualAdaptersAloneAreNoNetwork) {
  const IfAddr lo = v4("lo", "127.0.0.1", "255.0.0.0", 8);
  const IfAddr docker = v4("docker0", "172.17.0.1", "255.255.0.0", 16);
  const IfAddr virbr = v4("virbr0", "192.168.122.1");
  const IfAddr wifi = v4("wlp2s0", "192.168.50.10");
  // The 198.x case shows that a real adapter counts even when its only address is secondary, so it
  // follows the bridge. br0 is not a virtual name, so its private address leads.
  const Ipv4sCase cases[] = {
      {"a real adapter alone", {lo, wifi}, {"192.168.50.10"}},
      {"Docker's and libvirt's bridges alone", {lo, docker, virbr}, {}},
      {"both: the real address first", {lo, docker, virbr, wifi}, {"192.168.50.10", "172.17.0.1", "192.168.122.1"}},
      {"nothing but loopback", {lo}, {}},
      {"no adapters at all", {}, {}},
      {"veth ends, a WireGuard and a Tailscale tunnel alone",
       {v4("veth1a2b3c4", "10.10.0.1"), v4("wg0", "10.8.0.2"), v4("tailscale0", "100.101.102.103")},
       {}},
      {"Windows' virtual switch, VMware and a proxy tunnel alone",
       {v4("vEthernet (WSL)", "172.20.0.1"), v4("VMware Network Adapter VMnet8", "192.168.80.1"), v4("Meta", "198.18.0.1")},
       {}},
      {"a real adapter with only a link-local address is no network either",
       {v4("wlp2s0", "169.254.3.4", "255.255.0.0", 16), docker},
       {}},
      {"a real adapter with only IPv6 beside a bridge", {v6("wlp2s0", "fe80::1"), v6("wlp2s0", "2001:db8::5"), docker}, {}},
      {"198.x on a real adapter is a network, after the others", {v4("eth0", "198.51.100.7"), docker},
       {"172.17.0.1", "198.51.100.7"}},
      {"a real adapter with a private bridge address beside Docker", {v4("br0", "172.18.0.5"), docker},
       {"172.18.0.5", "172.17.0.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_ipv4s(table(c.entries)), c.expected) << c.what;
    // The LAN diagnostics, which see every network, come to the same answer.
    EXPECT_EQ(has_real_network(local_networks(table(c.entries))), !c.expected.empty()) << c.what;
  }
}

TEST(LocalIpv4s, UnreadableListGivesEmpty) {
  // Each failure shape is absorbed and turned into an empty list instead of an error.
  for (const auto& lister : failing_listers()) EXPECT_TRUE(local_ipv4s(lister).empty());
}

// ---- local_networks ----

TEST(LocalNetworks, KeepsUsableIpv4EntriesWithAllFields) {
  // Only the /24 Ethernet entry survives. Loopback, link-local, a zero mask with prefix 0, IPv6,
  // an octet of 300 and an unparsable mask are all dropped.
  auto got = local_networks(table({
      v4("lo", "127.0.0.1", "255.0.0.0", 8),
      v4("Ethernet", "169.254.7.7", "255.255.0.0", 16),
      v4("Ethernet", "192.168.1.37", "255.255.255.0", 24, "192.168.1.255"),
      v4("ppp0", "10.64.0.3", "0.0.0.0", 0),
      v6("Ethernet", "fe80::1"),
      v4("broken", "192.168.1.300"),
      v4("broken", "192.168.2.3", "not a mask"),
  }));
  ASSERT_EQ(got.size(), 1u);
  // The reported broadcast is carried over unchanged.
  EXPECT_EQ(got[0], (LocalNet{"Ethernet", "192.168.1.37", "255.255.255.0", "192.168.1.255", 24}));
}

TEST(LocalNetworks, BroadcastIsReportedOrComputedFromTheMask) {
  auto got = local_networks(table({
      v4("a", "10.0.5.7", "255.255.0.0", 16),
      v4("b", "192.168.1.37", "255.255.255.0", 24, "192.168.1.127"),
      v4("c", "172.16.4.9", "255.255.255.255", 32),
      v4("d", "192.168.9.9", "255.255.255.0", 24, "garbage"),
  }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].broadcast, "10.0.255.255");
  EXPECT_EQ(got[1].broadcast, "192.168.1.127");  // the system's word counts
  EXPECT_EQ(got[2].broadcast, "172.16.4.9");
  // An unparsable reported broadcast falls back to the one computed from the mask.
  EXPECT_EQ(got[3].broadcast, "192.168.9.255");
}

TEST(LocalNetworks, FirstEntryOfAnAddressAndPrefixWins) {
  auto got = local_networks(table({
      v4("Wi-Fi", "192.168.1.20", "255.255.255.0", 24),
      v4("Ethernet", "192.168.1.20", "255.255.255.0", 24),
      v4("Wi-Fi", "192.168.1.20", "255.255.0.0", 16),
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Wi-Fi");
  EXPECT_EQ(got[0].prefix, 24);
  EXPECT_EQ(got[1].name, "Wi-Fi");
  EXPECT_EQ(got[1].prefix, 16);
}

TEST(LocalNetworks, SortedByNameThenAddressTextAndNoNameFilter) {
  auto got = local_networks(table({
      v4("b", "10.0.0.2"),
      v4("vEthernet (WSL)", "172.20.0.1"),
      v4("a", "10.0.0.9"),
      v4("a", "10.0.0.10"),
      v4("B", "10.0.0.1"),
  }));
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& n : got) order.emplace_back(n.name, n.addr);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"B", "10.0.0.1"},
                       {"a", "10.0.0.10"},
                       {"a", "10.0.0.9"},
                       {"b", "10.0.0.2"},
                       {"vEthernet (WSL)", "172.20.0.1"},
                   }));
}

TEST(LocalNetworks, UnreadableListGivesEmpty) {
  // As with local_ipv4s, any failure shape yields an empty list.
  for (const auto& lister : failing_listers()) EXPECT_TRUE(local_networks(lister).empty());
}

}  // namespace
}  // namespace zelto::lan
