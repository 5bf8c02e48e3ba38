#include "core/net/local_addresses.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>

#include "core/util/text.hpp"

namespace zelto::lan {

namespace {

using Ipv4 = boost::asio::ip::address_v4;

// Words in adapter names of virtual switches, VPN and proxy tunnels and the
// loopback adapter: their addresses rarely reach a phone on the same Wi-Fi, so
// they go to the end of the list a phone tries in turn, and alone they are no
// network.
constexpr std::array<std::string_view, 9> VIRTUAL_WORDS = {
    "vethernet", "vmware", "virtualbox", "tun", "tap", "clash", "meta", "wsl", "loopback"};

// How Linux names the same kinds of adapter (container and VM bridges, their
// veth ends, VPN and overlay tunnels): at the start of the name.
constexpr std::array<std::string_view, 16> VIRTUAL_PREFIXES = {
    "docker", "br-",  "virbr", "veth", "vmnet", "vboxnet", "lxcbr", "lxdbr",
    "podman", "cni",  "flannel", "tun", "tap",  "wg",      "tailscale", "zt"};

// The adapter list; a lister that fails or throws counts as an empty list.
std::vector<IfAddr> read_list(const InterfaceLister& lister) {
  if (!lister) return {};
  try {
    auto list = lister();
    if (list) return std::move(*list);
  } catch (const std::exception&) {
  }
  return {};
}

// The entry's IPv4 address, unless it is not IPv4 or is loopback or link-local.
std::optional<Ipv4> usable_ipv4(const IfAddr& entry) {
  if (entry.family != AF_INET) return std::nullopt;
  boost::system::error_code ec;
  Ipv4 ip = boost::asio::ip::make_address_v4(entry.addr, ec);
  if (ec) return std::nullopt;
  auto b = ip.to_bytes();
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) return std::nullopt;
  return ip;
}

}  // namespace

bool is_virtual_adapter(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (std::any_of(VIRTUAL_PREFIXES.begin(), VIRTUAL_PREFIXES.end(),
                  [&](std::string_view prefix) { return lower.starts_with(prefix); }))
    return true;
  return std::any_of(VIRTUAL_WORDS.begin(), VIRTUAL_WORDS.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::vector<std::string> local_ipv4s(const InterfaceLister& lister) {
  std::vector<std::pair<bool, std::string>> found;  // (secondary, dotted text)
  bool real = false;
  for (const IfAddr& entry : read_list(lister)) {
    auto ip = usable_ipv4(entry);
    if (!ip) continue;
    const bool virtual_adapter = is_virtual_adapter(entry.name);
    real = real || !virtual_adapter;
    // 198.x (a proxy's fake-IP range) goes last, yet on a real adapter it is
    // still a network.
    found.emplace_back(virtual_adapter || ip->to_bytes()[0] == 198, ip->to_string());
  }
  // Docker's or libvirt's bridge without Wi-Fi or cable leads no phone here.
  if (!real) return {};
  // false < true puts primary addresses first; texts compare byte by byte.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [secondary, text] : found) out.push_back(std::move(text));
  return out;
}

std::vector<LocalNet> local_networks(const InterfaceLister& lister) {
  std::vector<LocalNet> out;
  std::vector<std::pair<Ipv4, std::uint8_t>> kept;
  for (const IfAddr& entry : read_list(lister)) {
    auto ip = usable_ipv4(entry);
    if (!ip) continue;
    boost::system::error_code ec;
    Ipv4 mask = boost::asio::ip::make_address_v4(entry.netmask, ec);
    if (ec || mask.to_uint() == 0) continue;
    std::pair<Ipv4, std::uint8_t> key{*ip, entry.prefix};
    if (std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
    kept.push_back(key);

    std::optional<Ipv4> broadcast;
    if (entry.broadcast) {
      Ipv4 reported = boost::asio::ip::make_address_v4(*entry.broadcast, ec);
      if (!ec) broadcast = reported;
    }
    if (!broadcast) broadcast = Ipv4(ip->to_uint() | ~mask.to_uint());
    out.push_back(LocalNet{entry.name, ip->to_string(), mask.to_string(), broadcast->to_string(), entry.prefix});
  }
  // Stable, so entries equal in name and address keep the system's order.
  std::stable_sort(out.begin(), out.end(), [](const LocalNet& a, const LocalNet& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.addr < b.addr;
  });
  return out;
}

bool has_real_network(const std::vector<LocalNet>& networks) {
  return std::any_of(networks.begin(), networks.end(), [](const LocalNet& n) { return !is_virtual_adapter(n.name); });
}

}  // namespace zelto::lan
