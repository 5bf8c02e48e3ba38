#pragma once
// The LAN scan: every host .1 to .254 of each local /24 network is probed, one
// thread per slice of 64 addresses, all slices at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/lan/probe.hpp"
#include "core/net/local_addresses.hpp"
#include "core/rt/guarded.hpp"

namespace zelto::lan {

// Dotted addresses that answered, shared by the workers of one scan. The order
// is the order in which probes finished.
using ScanResults = rt::Guarded<std::vector<std::string>>;

// Probes one address; true when it answered. The real one is probe_host on a
// fixed port.
using Prober = std::function<bool(const Ipv4&)>;

constexpr std::size_t SCAN_SLICE = 64;

// Probes the slice in order on the calling thread, appending each address that
// answers. Returns before the next probe once `stop` is set; results found so
// far stay. Never fails: a prober that throws counts as not answering.
void scan_worker(std::span<const Ipv4> slice, const std::atomic<bool>& stop, ScanResults& results,
                 const Prober& probe);
void scan_worker(std::span<const Ipv4> slice, const std::atomic<bool>& stop, ScanResults& results,
                 std::uint16_t port, const ProbeTimeouts& timeouts = {});

// The addresses a scan probes: the first three octets of every network's
// address (texts that do not parse are skipped), each expanded to hosts .1 to
// .254 in order, repeats dropped.
std::vector<Ipv4> scan_addresses(const std::vector<LocalNet>& networks);

// Consecutive slices of SCAN_SLICE addresses, the last one shorter.
std::vector<std::span<const Ipv4>> scan_slices(std::span<const Ipv4> addresses);

// Runs one worker thread per slice, waits for all of them and returns the
// answering addresses sorted as texts. `stop` is only read: the caller clears
// it before a scan and may set it to end the workers early. Throws only when a
// thread cannot be started, after the workers already running have finished.
std::vector<std::string> scan_subnets(const std::vector<LocalNet>& networks, const std::atomic<bool>& stop,
                                      const Prober& probe);
std::vector<std::string> scan_subnets(const std::vector<LocalNet>& networks, std::uint16_t port,
                                      const std::atomic<bool>& stop, const ProbeTimeouts& timeouts = {});

}  // namespace zelto::lan
