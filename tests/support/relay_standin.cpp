#include "tests/support/relay_standin.hpp"

#include <cstdlib>
#include <thread>

#include <curl/curl.h>

#include "core/util/error.hpp"

namespace zelto::test {

void isolate_from_proxies() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
}

RelayStandin::RelayStandin(std::string tls) {
  isolate_from_proxies();
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", RELAY_SCRIPT, "--dir", dir_.path().string(), "--tls", tls});
  // Polls the child's output every 20 ms until a whole first line arrives. Only that line is read,
  // and parse() or at() throws if it is not JSON or lacks "port", "control" or "ca".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    std::string out = child_->out_so_far();
    std::size_t end = out.find('\n');
    if (end != std::string::npos) {
      nlohmann::json ready = nlohmann::json::parse(out.substr(0, end));
      port_ = ready.at("port").get<std::uint16_t>();
      control_port_ = ready.at("control").get<std::uint16_t>();
      ca_ = ready.at("ca").get<std::string>();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The child's error output so far is the only clue to why it did not start, so it goes into
      // the message.
      throw Error("relay stand-in did not start: " + child_->err_so_far());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RelayStandin::~RelayStandin() = default;

std::string RelayStandin::api_base() const { return "https://127.0.0.1:" + std::to_string(port_); }

namespace {
// libcurl write callback: appends size*n bytes to the reply string and returns that same count,
// which tells curl the whole chunk was taken.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
}  // namespace

// Uses one fresh easy handle per request. NOPROXY "*" bypasses proxies whatever the environment
// says, NOSIGNAL keeps curl from using signals in a threaded test, and the whole request is
// bounded at 20 s.
nlohmann::json RelayStandin::control(const std::string& method, const std::string& path, const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) throw Error("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Only "POST" sends a body, and COPYPOSTFIELDS makes curl copy it. Any other method goes out as
  // curl's default GET.
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The headers and the handle are freed before either throw, so a failed request leaks neither.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw Error(std::string("relay control ") + path + ": " + curl_easy_strerror(rc));
  // For example, a 404 gives "relay control /x answered 404: <body>". A 200 reply must be JSON, or
  // parse() throws.
  if (status != 200) throw Error("relay control " + path + " answered " + std::to_string(status) + ": " + reply);
  return nlohmann::json::parse(reply);
}

nlohmann::json RelayStandin::post(const std::string& path, const nlohmann::json& body) {
  return control("POST", path, body.dump());
}

nlohmann::json RelayStandin::get(const std::string& path) { return control("GET", path, {}); }

// Each call fetches the whole log again. An entry without "kind" counts as "", so it is kept only
// when no kind is asked for.
std::vector<nlohmann::json> RelayStandin::entries(std::string_view kind) {
  std::vector<nlohmann::json> out;
  const nlohmann::json log = get("/log");
  for (const auto& e : log.at("entries")) {
    if (kind.empty() || e.value("kind", "") == kind) out.push_back(e);
  }
  return out;
}

// The predicate is checked at least once even with a zero limit. The last poll can overrun the
// limit by one log request.
bool RelayStandin::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred(entries())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t RelayStandin::open_connections() {
  const nlohmann::json conns = get("/ws/conns");
  return conns.at("open").size();
}

void RelayStandin::set_code(const std::string& code, const std::string& device) {
  post("/code", {{"code", code}, {"device", device}});
}

void RelayStandin::add_device(const std::string& device, const std::string& seed_hex) {
  post("/device", {{"device", device}, {"seed_hex", seed_hex}});
}

// Writes the path into the reply under "path", replacing any "path" the caller set.
void RelayStandin::script(const std::string& path, nlohmann::json reply) {
  reply["path"] = path;
  post("/script", reply);
}

}  // namespace zelto::test
