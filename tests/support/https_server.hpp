#pragma once
// An HTTPS server on 127.0.0.1 with a throwaway CA (tests/support/https_server.py
// on Debian's python3 and python3-cryptography). Routes are a JSON object read
// afresh on every request; see the script for their form.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

class HttpsServer {
 public:
  HttpsServer();
  // "https://127.0.0.1:PORT"
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The CA certificate for CURL_CA_BUNDLE.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  void set_routes(const nlohmann::json& routes);
  // "GET /path" lines, one per request so far.
  std::string requests() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace zelto::test
