#pragma once
// Drives tests/interop/relay.py, the independent stand-in for the relay
// service (Debian's python3 with python3-cryptography): one per test, on
// 127.0.0.1, with its own test CA. Control requests go to its plain-HTTP
// control port; see the script's help for what each one does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

inline constexpr const char* RELAY_SCRIPT = ZELTO_SOURCE_DIR "/tests/interop/relay.py";

// Clears http_proxy, https_proxy and all_proxy (both cases) and sets no_proxy=*
// so that no request of a test leaves 127.0.0.1 through a proxy. Call it
// before any thread of the test starts.
void isolate_from_proxies();

class RelayStandin {
 public:
  // `tls`: "good", "untrusted" (a leaf from a CA that is not in ca_file()) or
  // "wrong-name" (a leaf for another host name). Throws when the stand-in does
  // not come up within 20 s.
  explicit RelayStandin(std::string tls = "good");
  ~RelayStandin();
  RelayStandin(const RelayStandin&) = delete;
  RelayStandin& operator=(const RelayStandin&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string api_base() const;
  // The PEM file of the stand-in's test CA.
  std::string ca_file() const { return ca_; }

  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json get(const std::string& path);

  // Every log entry so far, or those of one kind ("http", "ws-open",
  // "ws-frame", "ws-auth", "ws-ping", "ws-close", "ws-end", "tls-fail", ...).
  std::vector<nlohmann::json> entries(std::string_view kind = {});
  // Polls the log until `pred` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The number of open WebSocket connections.
  std::size_t open_connections();

  // Shorthands.
  void set_code(const std::string& code, const std::string& device);
  void add_device(const std::string& device, const std::string& seed_hex);
  void script(const std::string& path, nlohmann::json reply);

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body);

  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string ca_;
};

}  // namespace zelto::test
