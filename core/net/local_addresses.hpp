#pragma once
// This PC's own IPv4 addresses: the list a phone is told to try when pairing
// (local_ipv4s), and the usable networks the LAN scan and diagnostics work on
// (local_networks).
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/interfaces.hpp"

namespace zelto::lan {

// Dotted IPv4 addresses of the adapters, loopback (127.x) and link-local
// (169.254.x) left out. Addresses of virtual adapters (Windows' names, and
// Linux's docker*, br-*, virbr*, veth*, tun*, wg*, ...) and of 198.x come
// after the others; each group is sorted by text. An address on two adapters is
// listed twice. Empty when the adapter list cannot be read.
std::vector<std::string> local_ipv4s(const InterfaceLister& lister);

// One usable IPv4 address of one adapter.
struct LocalNet {
  std::string name;       // adapter name as the system reports it
  std::string addr;       // dotted decimal
  std::string netmask;    // dotted decimal
  std::string broadcast;  // as reported, else addr | ~netmask
  std::uint8_t prefix = 0;

  bool operator==(const LocalNet&) const = default;
};

// IPv4 entries without loopback, link-local and all-zero masks, one per
// (address, prefix) with the first in system order kept, sorted by name then
// address text. Adapter names filter nothing here. Empty when the list cannot
// be read.
std::vector<LocalNet> local_networks(const InterfaceLister& lister);

}  // namespace zelto::lan
