#include "tests/support/chat_standin.hpp"

#include <chrono>
#include <thread>

#include "core/json/reader.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"
#include "tests/support/python_peer.hpp"

namespace zelto::test {

// Both names are lowercased before comparing, and the first matching header wins when a name
// appears more than once.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_lower(k) == text::ascii_lower(name)) return v;
  return std::nullopt;
}

ChatStandin::ChatStandin(std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls) {
  std::vector<std::string> argv{PYTHON, ZELTO_SOURCE_DIR "/tests/support/chat_standin.py", "--record",
                                (dir_ / "requests.jsonl").string()};
  if (tls) {
    tls_ = true;
    argv.insert(argv.end(), {"--tls", tls->first.string(), tls->second.string()});
  }
  // The child gets this process's environment unchanged, since no extra entries are passed.
  child_ = std::make_unique<ChildProcess>(argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls standard output every 10 ms for a complete first line, for up to 10 s; std::stoi throws
  // if that line does not start with a number.
  while (true) {
    std::string out = child_->out_so_far();
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(out.substr(0, nl)));
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw Error("the chat stand-in did not start: " + child_->err_so_far());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChatStandin::base(const std::string& mode) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/v1";
}

std::vector<RecordedRequest> ChatStandin::requests() const {
  std::vector<RecordedRequest> out;
  const std::string all = read_file(dir_ / "requests.jsonl");
  std::size_t start = 0;
  // Each newline-ended line is one request; a trailing line without its newline is left for a
  // later call.
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    json::Value v = json::parse(std::string_view(all).substr(start, end - start));
    RecordedRequest r;
    r.method = v["method"];
    r.target = v["target"];
    r.body = v["body"];
    // Each header is a two-element array; order and repeated names are kept as recorded.
    for (const auto& h : v["headers"]) r.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(r));
    start = end + 1;
  }
  return out;
}

std::pair<std::filesystem::path, std::filesystem::path> make_self_signed(const std::filesystem::path& dir) {
  auto cert = dir / "cert.pem";
  auto key = dir / "key.pem";
  ChildResult r = run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out",
                             cert.string()},
                            std::chrono::seconds(30));
  if (r.exit_code != 0) throw Error("openssl req failed: " + r.err);
  return {cert, key};
}

}  // namespace zelto::test
