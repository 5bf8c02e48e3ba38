#pragma once
// This PC's own IPv4 addresses: the list a phone is told to try when pairing
// (local_ipv4s), and the usable networks the LAN scan and diagnostics work on
// (local_networks).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/interfaces.hpp"

namespace zelto::lan {

// Whether an adapter is a virtual one by its name: a VM or container switch,
// its veth ends, a VPN, overlay or proxy tunnel, the loopback adapter
// (Windows' names, and Linux's docker*, br-*, virbr*, veth*, tun*, wg*, ...).
// A phone on the same Wi-Fi rarely reaches such an address.
bool is_virtual_adapter(std::string_view name);

// Dotted IPv4 addresses of the adapters, loopback (127.x) and link-local
// (169.254.x) left out. Addresses of virtual adapters and of 198.x come after
// the others; each group is sorted by text. Virtual adapters are listed only
// beside an address of a real one: alone they are no network, and the list is
// empty. An address on two adapters is listed twice. Empty when the adapter
// list cannot be read.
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

// Whether the networks hold one of a real adapter, the rule of local_ipv4s:
// networks of virtual adapters alone are no network.
bool has_real_network(const std::vector<LocalNet>& networks);

}  // namespace zelto::lan
