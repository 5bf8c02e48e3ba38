#include "core/cloud/client.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/hash.hpp"
#include "core/net/transport_reason.hpp"
#include "core/program/product.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/memory.hpp"
#include "core/util/text.hpp"

namespace zelto::cloud {

namespace {

const std::string NOT_JSON = "服务器返回了非 JSON";

// A reply at least this large is followed by a trim of the heap, so that a
// burst of large replies does not stay with the process.
constexpr std::size_t LARGE_REPLY = 256u << 10;

// The `message` text inside the `error` object of a reply, as a page shows
// it; none when nothing readable is left of it.
std::optional<std::string> service_message(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto err = v.find("error");
  if (err == v.end() || !err->is_object()) return std::nullopt;
  auto message = err->find("message");
  if (message == err->end() || !message->is_string()) return std::nullopt;
  std::string shown = text::clean_text(message->get_ref<const std::string&>());
  if (text::trim_white_space(shown).empty()) return std::nullopt;
  return shown;
}

// The decoder's complaint about a secret that is not hexadecimal.
std::optional<std::string> hex_complaint(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      // Only the position: the secret's characters stay out of messages.
      return "Invalid character at position " + std::to_string(i);
    }
  }
  if (text.size() % 2 != 0) return "Odd number of digits";
  return std::nullopt;
}

json::Value parse_reply(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    throw Error(NOT_JSON, e);
  }
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > sink->cap) {
    sink->over = true;
    return 0;  // makes the transfer fail
  }
  sink->body.append(data, len);
  return len;
}

// Builds the headers and the signature of one request. The signing string
// names the path exactly as the caller wrote it, query included.
HttpRequest signed_request(const CloudClient& client, std::string_view method, std::string_view path,
                           std::string body) {
  HttpRequest req;
  req.method = method == "POST" ? "POST" : "GET";
  req.url = client.base() + std::string(path);
  std::int64_t ts = now_ms(client.clock());
  std::string nonce = new_request_nonce();
  std::string sig = sign_text(client.key(), signing_string(method, path, ts, nonce, crypto::as_bytes(body)));
  if (req.method == "POST") req.headers.push_back("Content-Type: application/json");
  req.headers.push_back("X-Device: " + client.device());
  req.headers.push_back("X-Ts: " + decimal_text(ts));
  req.headers.push_back("X-Nonce: " + nonce);
  req.headers.push_back("X-Sig: " + sig);
  req.body = std::move(body);
  return req;
}

}  // namespace

CloudClient CloudClient::make(std::string device, std::string_view secret_hex, const CloudEnv& env) {
  if (auto complaint = hex_complaint(secret_hex)) throw Error("设备密钥不是十六进制", {*complaint});
  if (secret_hex.size() != 64) throw Error("设备密钥长度不对");
  std::optional<crypto::SigningKey> key = crypto::SigningKey::from_seed_hex(secret_hex);
  if (!key) throw Error("设备密钥长度不对");
  if (env.trust.ca_file) {
    std::ifstream probe(*env.trust.ca_file);
    if (!probe) throw Error("初始化系统 TLS 失败", {*env.trust.ca_file + ": " + std::strerror(errno)});
  }
  curl_init_once();
  return CloudClient(env.endpoints.api, std::move(device), std::move(*key), env);
}

CloudClient cloud_client_from_settings(rt::Guarded<Config>& config, const CloudEnv& env) {
  auto [device, secret] = config.with([](Config& c) {
    return std::make_pair(c.settings.cloud_device, c.settings.cloud_secret);
  });
  if (!device || !secret || device->empty() || secret->empty()) throw Error("尚未绑定设备");
  CloudClient client = CloudClient::make(std::move(*device), *secret, env);
  OPENSSL_cleanse(secret->data(), secret->size());
  return client;
}

std::int64_t now_ms(const rt::WallClock& clock) {
  return static_cast<std::int64_t>(clock.unix_millis_or_zero());
}

std::string new_request_nonce() {
  std::array<std::uint8_t, 16> raw;
  crypto::random_fill(raw);
  return crypto::base64url_encode(raw);
}

std::string decimal_text(std::int64_t value) { return std::to_string(value); }

std::string signing_string(std::string_view method, std::string_view path, std::int64_t ts, std::string_view nonce,
                           crypto::ByteView body) {
  std::string out;
  out.append(method).append("\n");
  out.append(path).append("\n");
  out.append(decimal_text(ts)).append("\n");
  out.append(nonce).append("\n");
  out.append(crypto::sha256_hex(body));
  return out;
}

std::string sign_text(const crypto::SigningKey& key, std::string_view text) {
  return crypto::base64_encode(key.sign(crypto::as_bytes(text)));
}

HttpOutcome http_send(const HttpRequest& request, const Trust& trust, const CloudTimings& timings) {
  curl_init_once();
  Easy easy;
  if (!easy.h) return {std::nullopt, "curl_easy_init failed", 0, transport::curl_reason(CURLE_FAILED_INIT)};
  CURL* h = easy.h;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Sink sink;
  sink.cap = request.max_reply ? request.max_reply : timings.max_reply_bytes;
  static const std::string agent = std::string(program::PRODUCT_NAME) + "/" + std::string(program::VERSION);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // Only HTTPS, also after a redirect: the signed headers and bodies such as
  // the mailbox password must never travel in the clear.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, timings.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, trust.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.http_connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timings.http_total.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  for (const std::string& line : request.headers) easy.headers = curl_slist_append(easy.headers, line.c_str());
  // Large bodies would otherwise wait for a 100-continue answer first.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
      // The limit is this program's own: its words say it exactly.
      std::string over = "服务器的回复超过 " + std::to_string(sink.cap) + " 字节";
      return {std::nullopt, over, sink.body.size(), over};
    }
    std::string text = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return {std::nullopt, text, sink.body.size(), transport::curl_reason(rc)};
  }
  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  const std::size_t received = reply.body.size();
  return {std::move(reply), {}, received, {}};
}

namespace {

// The service's own `error.message` in a reply body, cleaned, when it has one.
std::optional<std::string> service_message_in(const std::string& body) {
  try {
    return service_message(json::parse(body));
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

// Why a request got no usable reply, in the words of `reason`: the transport's
// short reason, the service's message, or the bare status.
std::string short_reason(const HttpOutcome& outcome) {
  if (!outcome.reply) return outcome.reason;
  if (auto message = service_message_in(outcome.reply->body)) return *message;
  return "服务器返回 HTTP " + std::to_string(outcome.reply->status);
}

}  // namespace

HttpReply check_response(HttpOutcome outcome) {
  if (!outcome.reply) {
    // The page reads why in the program's words; the client's own text is the
    // cause, for the log.
    std::vector<std::string> causes;
    if (outcome.failure != outcome.reason) causes.push_back(outcome.failure);
    throw Error("网络错误：" + outcome.reason, std::move(causes));
  }
  HttpReply reply = std::move(*outcome.reply);
  if (reply.status < 400) return reply;
  std::string status = std::to_string(reply.status);
  if (auto message = service_message_in(reply.body)) throw Error(*message + "（HTTP " + status + "）");
  throw Error("服务器返回 HTTP " + status);
}

json::Value cloud_request(const CloudClient& client, std::string_view method, std::string_view path,
                          const std::optional<json::Value>& body, std::size_t max_reply) {
  // Runs last, once the reply and its document are freed, answer or error.
  struct TrimAfterLargeReply {
    bool large = false;
    ~TrimAfterLargeReply() {
      if (large) return_free_memory();
    }
  } trim;
  HttpRequest req = signed_request(client, method, path, body ? body->dump() : std::string());
  req.max_reply = max_reply;
  HttpOutcome outcome = http_send(req, client.trust(), client.timings());
  trim.large = outcome.received >= LARGE_REPLY;
  json::Value v;
  {
    HttpReply reply = check_response(std::move(outcome));
    v = parse_reply(reply.body);
  }
  if (v.is_object()) {
    auto ok = v.find("ok");
    if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = v.find("data");
      return data == v.end() ? json::Value() : std::move(*data);
    }
  }
  if (auto message = service_message(v)) throw Error(*message);
  throw Error("服务器返回了错误");
}

std::string enroll_device(const CloudClient& client, std::string_view code, std::string_view name) {
  json::Value body = json::Value::object();
  body["name"] = std::string(name);
  body["platform"] = "windows";
  body["pubkey"] = client.key().public_key();
  HttpRequest req;
  req.method = "POST";
  req.url = client.base() + "/v1/enroll";
  req.headers = {"Content-Type: application/json", "X-Enroll-Code: " + std::string(code)};
  req.body = body.dump();
  HttpOutcome outcome = http_send(req, client.trust(), client.timings());
  const std::string reason = short_reason(outcome);
  HttpReply reply;
  try {
    reply = check_response(std::move(outcome));
  } catch (const Error& e) {
    throw EnrollError(e, reason);
  }
  json::Value v = parse_reply(reply.body);
  const std::string NO_DEVICE = "服务器没有返回设备号";
  if (!v.is_object()) throw Error(NO_DEVICE);
  auto data = v.find("data");
  if (data == v.end() || !data->is_object()) throw Error(NO_DEVICE);
  auto device = data->find("device");
  if (device == data->end() || !device->is_string()) throw Error(NO_DEVICE);
  std::string id = device->get<std::string>();
  // The id goes into the push channel's request line: a control character
  // there could end the line and add headers.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) throw Error(NO_DEVICE);
  }
  return id;
}

json::Value post_snippet_envelope(const CloudClient& client, std::string_view recipient, std::string_view sender_peer,
                                  std::string_view nonce, std::string_view ciphertext) {
  json::Value body = json::Value::object();
  body["recipient"] = std::string(recipient);
  body["sender_peer"] = std::string(sender_peer);
  body["nonce"] = std::string(nonce);
  body["ciphertext"] = std::string(ciphertext);
  return cloud_request(client, "POST", "/v1/snippet-envelopes", body);
}

}  // namespace zelto::cloud
