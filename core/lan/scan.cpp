/*
 * Builds a scan's address list, splits it into slices and probes each slice on its own thread.
 * Workers check the stop flag before each probe and append answering addresses to the shared
 * ScanResults. scan_subnets waits for all of them by leaving the jthread scope, then moves the
 * results out and sorts them. The overloads taking a port only wrap probe_host into a Prober.
 */
#include "core/lan/scan.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

namespace zelto::lan {

namespace {

Prober probe_on_port(std::uint16_t port, const ProbeTimeouts& timeouts) {
  // Port and timeouts are captured by value, so the prober outlives the caller's arguments.
  return [port, timeouts](const Ipv4& address) { return probe_host(IpAddress(address), port, timeouts); };
}

}  // namespace

void scan_worker(std::span<const Ipv4> slice, const std::atomic<bool>& stop, ScanResults& results,
                 const Prober& probe) {
  for (const Ipv4& address : slice) {
    // Checked before every probe, so a stop lets the probe at hand finish.
    if (stop.load()) return;
    bool answered = false;
    try {
      answered = probe(address);
    } catch (const std::exception&) {
    }
    if (!answered) continue;
    // The text is built before results.with, so only the push runs inside it.
    std::string text = address.to_string();
    results.with([&](std::vector<std::string>& hosts) { hosts.push_back(std::move(text)); });
  }
}

void scan_worker(std::span<const Ipv4> slice, const std::atomic<bool>& stop, ScanResults& results,
                 std::uint16_t port, const ProbeTimeouts& timeouts) {
  scan_worker(slice, stop, results, probe_on_port(port, timeouts));
}

std::vector<Ipv4> scan_addresses(const std::vector<LocalNet>& networks) {
  std::vector<std::uint32_t> prefixes;  // the first three octets, low byte zero
  for (const LocalNet& net : networks) {
    boost::system::error_code ec;
    Ipv4 ip = boost::asio::ip::make_address_v4(net.addr, ec);
    if (ec) continue;
    std::uint32_t prefix = ip.to_uint() & 0xFFFFFF00u;
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
  }
  // Distinct /24 prefixes never share a host address, so no further repeats.
  std::vector<Ipv4> out;
  out.reserve(prefixes.size() * 254);
  for (std::uint32_t prefix : prefixes) {
    // .0 and .255 are left out, so each prefix yields 254 addresses.
    for (std::uint32_t host = 1; host <= 254; ++host) out.emplace_back(prefix | host);
  }
  return out;
}

std::vector<std::span<const Ipv4>> scan_slices(std::span<const Ipv4> addresses) {
  std::vector<std::span<const Ipv4>> out;
  // Example: 508 addresses give eight slices, seven of 64 and a last one of 60.
  for (std::size_t at = 0; at < addresses.size(); at += SCAN_SLICE) {
    out.push_back(addresses.subspan(at, std::min(SCAN_SLICE, addresses.size() - at)));
  }
  return out;
}

std::vector<std::string> scan_subnets(const std::vector<LocalNet>& networks, const std::atomic<bool>& stop,
                                      const Prober& probe) {
  const std::vector<Ipv4> addresses = scan_addresses(networks);
  ScanResults results;
  {
    // jthread joins on destruction, also when starting a later thread throws.
    std::vector<std::jthread> workers;
    for (std::span<const Ipv4> slice : scan_slices(addresses)) {
      // Each slice views addresses, which outlives every worker because the workers are joined
      // when this block closes.
      workers.emplace_back([slice, &stop, &results, &probe] { scan_worker(slice, stop, results, probe); });
    }
  }
  std::vector<std::string> hosts = results.with([](std::vector<std::string>& v) { return std::move(v); });
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

std::vector<std::string> scan_subnets(const std::vector<LocalNet>& networks, std::uint16_t port,
                                      const std::atomic<bool>& stop, const ProbeTimeouts& timeouts) {
  return scan_subnets(networks, stop, probe_on_port(port, timeouts));
}

}  // namespace zelto::lan
