#pragma once
// A page of the program's page host, played by the test: it opens the
// bridge's WebSocket for a page (its file name), calls commands and collects events.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelto::test {

class PageClient {
 public:
  // `url`: the page host's "http://127.0.0.1:PORT/TOKEN/index.html".
  PageClient(const std::string& url, const std::string& page = "index.html");
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  struct Reply {
    bool ok = false;
    nlohmann::json value;  // the value, or the error text
  };
  // Calls a command and waits for its answer; none when the connection ended first.
  std::optional<Reply> invoke(const std::string& command, const nlohmann::json& args,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The payload of the first event of that name whose payload satisfies `match`.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::test
