#pragma once
// Help for a LAN where discovery finds nothing: a scan of every local /24 for
// engines that answer the probe, and a diagnostics summary with hints.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "core/lan/scan.hpp"
#include "core/net/local_addresses.hpp"

namespace zelto::lan {

using NetworkList = std::function<std::vector<LocalNet>()>;

// Scans run on threads of their own; each reports {"hosts":[...]} (sorted by
// bytes, also when empty; this PC's own addresses on the scanned networks left
// out) once all its probes are done. Meanwhile it tells
// its progress, {"done": addresses probed, "total": addresses to probe}: once
// at the start and then at most once per `progress_every` as probes end.
class LanScanner {
 public:
  using Report = std::function<void(json::Value)>;
  LanScanner(NetworkList networks, Prober prober,
             std::chrono::milliseconds progress_every = std::chrono::milliseconds(500));
  // Raises the stop flag (workers end after the probe at hand) and joins.
  ~LanScanner();
  LanScanner(const LanScanner&) = delete;
  LanScanner& operator=(const LanScanner&) = delete;

  // Clears the stop flag and starts a scan; returns at once.
  void start(Report report, Report progress = {});

 private:
  NetworkList networks_;
  Prober prober_;
  std::chrono::milliseconds progress_every_;
  std::atomic<bool> stop_{false};
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::vector<Running> threads_;
};

// What the diagnostics summary is made of.
struct DiagnosticsInput {
  json::Value snapshot;  // the state snapshot: name, peers, settings
  std::uint16_t listening_port = 0;
  bool self_probe = false;
  std::vector<LocalNet> networks;
  bool discovery_running = false;
  std::size_t found_count = 0;
};

// The summary object (keys sorted) with its hints in order. Networks of virtual
// adapters alone count as no network (has_real_network).
json::Value diagnostics_object(const DiagnosticsInput& in);

}  // namespace zelto::lan
