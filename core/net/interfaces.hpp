#pragma once
// The system's list of network adapters and their unicast addresses, behind a
// function type so the engine and tests can hand in their own list. Below the
// engine, which lists them for the pairing link; the LAN features read them
// too. The namespace is lan:: (zelto::net names Boost.Asio).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>  // AF_INET, AF_INET6

namespace zelto::lan {

// One unicast address of one adapter, as the system reports it.
struct IfAddr {
  std::string name;                      // adapter name (UTF-8, lossily converted)
  int family = 0;                        // AF_INET or AF_INET6
  std::string addr;                      // numeric text of the address
  std::string netmask;                   // numeric text of the mask; all zeros when none
  std::optional<std::string> broadcast;  // IPv4 only, when the adapter reports one
  std::uint8_t prefix = 0;               // leading one bits of the mask
};

// Lists the adapters' addresses; nullopt when the list cannot be read.
using InterfaceLister = std::function<std::optional<std::vector<IfAddr>>()>;

// The real list, read with getifaddrs, in the system's order.
std::optional<std::vector<IfAddr>> system_interfaces();

}  // namespace zelto::lan
