/*
 * Starts the HTTPS server script as a child process, with a temporary directory shared with it.
 * The port is read from the script's stderr, routes are handed over as a file in that directory,
 * and the request log is read back from the same directory.
 */
#include "tests/support/https_server.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/util/error.hpp"

namespace zelto::test {

HttpsServer::HttpsServer() {
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", std::string(ZELTO_SOURCE_DIR) + "/tests/support/https_server.py", dir_.path().string()});
  // Checks stderr every 10 ms, up to 3000 times (about 30 s). A port counts only once a newline
  // follows "port ", so a partly written number is never parsed.
  for (int i = 0; i < 3000; ++i) {
    std::string err = child_->err_so_far();
    auto at = err.find("port ");
    if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
      port_ = std::stoi(err.substr(at + 5));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw Error("the HTTPS test server did not start: " + child_->err_so_far());
}

void HttpsServer::set_routes(const nlohmann::json& routes) {
  // The routes are written under a temporary name and then renamed over routes.json, so the server
  // never reads a half-written file.
  auto tmp = dir_ / "routes.json.tmp";
  write_file(tmp, routes.dump());
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::string HttpsServer::requests() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "requests.log", ec)) return "";
  return read_file(dir_ / "requests.log");
}

}  // namespace zelto::test
