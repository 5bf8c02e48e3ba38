#include "core/net/interfaces.hpp"

#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/util/text.hpp"

namespace zelto::lan {

namespace {

// The raw bytes of an IPv4 or IPv6 socket address of the given family.
const unsigned char* address_bytes(const sockaddr* sa, int family) {
  if (sa == nullptr || sa->sa_family != family) return nullptr;
  if (family == AF_INET) return reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  return reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

std::string numeric_text(const unsigned char* bytes, int family) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::uint8_t leading_ones(const unsigned char* bytes, std::size_t len) {
  std::uint8_t n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((bytes[i] >> bit & 1) == 0) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace

std::optional<std::vector<IfAddr>> system_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<IfAddr> out;
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const std::size_t len = family == AF_INET ? 4 : 16;

    IfAddr entry;
    entry.name = text::utf8_lossy(std::string_view(ifa->ifa_name ? ifa->ifa_name : ""));
    entry.family = family;
    entry.addr = numeric_text(address_bytes(ifa->ifa_addr, family), family);
    if (entry.addr.empty()) continue;

    // An adapter without a mask reads as the all-zero mask, which callers drop.
    unsigned char zeros[16] = {};
    const unsigned char* mask = address_bytes(ifa->ifa_netmask, family);
    if (mask == nullptr) mask = zeros;
    entry.netmask = numeric_text(mask, family);
    entry.prefix = leading_ones(mask, len);

    // The union member holds a broadcast address only when IFF_BROADCAST is
    // set; on point-to-point links it is the other end's address instead.
    if (family == AF_INET && (ifa->ifa_flags & IFF_BROADCAST) != 0) {
      const unsigned char* brd = address_bytes(ifa->ifa_broadaddr, AF_INET);
      if (brd != nullptr) entry.broadcast = numeric_text(brd, AF_INET);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zelto::lan
