#pragma once
// tests/support/chat_standin.py run as a child: a scripted OpenAI-compatible
// chat service on 127.0.0.1 that records every request it gets.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (names compared without case); none when absent.
  std::optional<std::string> header(const std::string& name) const;
};

class ChatStandin {
 public:
  // With `tls` (certificate and key files) it serves https.
  explicit ChatStandin(std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/<mode>/v1" (https with TLS).
  std::string base(const std::string& mode) const;
  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A self-signed certificate for 127.0.0.1 made with the openssl program:
// (certificate, key) in `dir`.
std::pair<std::filesystem::path, std::filesystem::path> make_self_signed(const std::filesystem::path& dir);

}  // namespace zelto::test
