#pragma once
// The signed HTTPS client of the relay service.
//
// Every API call builds a CloudClient from the settings, signs its request
// with the device's Ed25519 key and hands back the reply envelope's `data`, or
// throws zelto::Error: what() is the Chinese text a page shows, full_text()
// (with the causes) is what a log line prints. One libcurl easy handle per
// operation; nothing is reused or retried. Calls block: run them on the
// outside pool, never on the UI thread, the engine thread or the sessions'
// blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/endpoints.hpp"
#include "core/cloud/timings.hpp"
#include "core/config/config.hpp"
#include "core/crypto/bytes.hpp"
#include "core/crypto/device_key.hpp"
#include "core/json/reader.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/guarded.hpp"

namespace zelto::cloud {

// What every cloud operation needs besides the settings.
struct CloudEnv {
  RelayEndpoints endpoints = relay_endpoints_from_env();
  Trust trust = trust_from_env();
  CloudTimings timings;
  std::shared_ptr<const rt::WallClock> clock = std::make_shared<rt::RealWallClock>();
};

class CloudClient {
 public:
  // Decodes the 64-digit secret and prepares TLS. Errors: "设备密钥不是十六进制"
  // (with the decoder's complaint), "设备密钥长度不对", "初始化系统 TLS 失败".
  static CloudClient make(std::string device, std::string_view secret_hex, const CloudEnv& env);

  const std::string& base() const { return base_; }
  const std::string& device() const { return device_; }
  const crypto::SigningKey& key() const { return key_; }
  const Trust& trust() const { return trust_; }
  const CloudTimings& timings() const { return timings_; }
  const rt::WallClock& clock() const { return *clock_; }

 private:
  CloudClient(std::string base, std::string device, crypto::SigningKey key, const CloudEnv& env)
      : base_(std::move(base)), device_(std::move(device)), key_(std::move(key)), trust_(env.trust),
        timings_(env.timings), clock_(env.clock) {}

  std::string base_;
  std::string device_;
  crypto::SigningKey key_;
  Trust trust_;
  CloudTimings timings_;
  std::shared_ptr<const rt::WallClock> clock_;
};

// Copies cloud_device and cloud_secret under the configuration lock; "尚未绑定设备"
// unless both are present and not empty, else CloudClient::make's errors.
CloudClient cloud_client_from_settings(rt::Guarded<Config>& config, const CloudEnv& env);

// One signed request. `method` is "GET" or "POST" (anything else goes out as
// a GET); `path` starts with "/v1/" and may carry a query. The result is the
// envelope's `data` (null when absent). The reply body is read up to
// `max_reply` bytes (CloudTimings::max_reply_bytes when 0). The service's
// error message is cleaned and capped (core/util/clean_text.hpp).
json::Value cloud_request(const CloudClient& client, std::string_view method, std::string_view path,
                          const std::optional<json::Value>& body, std::size_t max_reply = 0);

// A refused or failed enrolment request: what() is "绑定失败" with the
// transport or HTTP error as cause; reason() says in a few words why
// ("无法解析服务器地址", the service's message), for the page to show.
class EnrollError : public Error {
 public:
  EnrollError(const Error& cause, std::string reason) : Error("绑定失败", cause), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The unsigned enrolment with a binding code; the cloud device id the service
// issued. Errors: EnrollError, "服务器返回了非 JSON", "服务器没有返回设备号"
// (also for an id holding a control character: it travels in the push
// channel's request line).
std::string enroll_device(const CloudClient& client, std::string_view code, std::string_view name);

// POST /v1/snippet-envelopes with the four texts unchanged.
json::Value post_snippet_envelope(const CloudClient& client, std::string_view recipient, std::string_view sender_peer,
                                  std::string_view nonce, std::string_view ciphertext);

// Unix milliseconds of `clock`, 0 before 1970.
std::int64_t now_ms(const rt::WallClock& clock);
// 16 random bytes, URL-safe base64 without padding (22 characters).
std::string new_request_nonce();
// method, path, decimal ts, nonce and the hex SHA-256 of the body, joined by
// line feeds, no final line feed.
std::string signing_string(std::string_view method, std::string_view path, std::int64_t ts, std::string_view nonce,
                           crypto::ByteView body);
std::string decimal_text(std::int64_t value);
// The signature of `text` as padded standard base64 (88 characters).
std::string sign_text(const crypto::SigningKey& key, std::string_view text);

// ------------------------------------------------------------------ transport

struct HttpRequest {
  std::string method;                // "POST" sends `body`; anything else is a GET
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::string body;
  std::size_t max_reply = 0;         // reply body limit; 0: CloudTimings::max_reply_bytes
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// A reply, or the transport's own description of why there is none
// (`failure`, for logs) with a short reason a person can read (`reason`,
// transport::curl_reason; the limit's own text for a reply past it).
struct HttpOutcome {
  std::optional<HttpReply> reply;
  std::string failure;
  std::size_t received = 0;  // bytes of the reply body read, also of a failed transfer
  std::string reason;        // without a reply: in a few words, for the page
};

// HTTPS only, redirects followed to HTTPS only, certificate and host name
// always verified, no 100-continue pause. A reply body past the limit ends
// the transfer with the failure "服务器的回复超过 N 字节".
HttpOutcome http_send(const HttpRequest& request, const Trust& trust, const CloudTimings& timings);

// A reply below 400 passes; 400 and above: "{message}（HTTP {status}）" when the
// body is a JSON object with a text `message` inside `error` (the message
// cleaned and capped), else "服务器返回 HTTP {status}"; no reply:
// "网络错误：{reason}", with the transport's own text as the error's cause.
HttpReply check_response(HttpOutcome outcome);

}  // namespace zelto::cloud
