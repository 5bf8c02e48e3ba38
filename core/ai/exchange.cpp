/*
 * Sends one AI request as a POST through a libcurl easy handle, with the proxy, redirect, size and
 * time limits set here. It turns libcurl's failures into the program's error texts. The reply body
 * grows in a Sink through collect until the cap. run_ai_action chains the steps: the store's
 * settings, read_api_key, build_ai_request, post_ai_request, then the status check and
 * read_ai_answer.
 */
#include "core/ai/exchange.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/crypto/base64.hpp"
#include "core/net/transport_reason.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::ai {

namespace {

void init_curl_once() {
  static std::once_flag once;
  // call_once keeps concurrent first callers from running libcurl's global setup twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> first_set(const program::EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env(name);
    // An empty value counts as unset, so with HTTPS_PROXY="" the lower-case https_proxy is tried
    // next.
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  // Only s is lowered, so the prefix must already be lower case, as every caller's is.
  return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// The failures that name the transport: lookup, connect, TLS, time-out, redirects.
bool is_transport_failure(CURLcode code, long redirects) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
    case CURLE_TOO_MANY_REDIRECTS:
      return true;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A redirect to a scheme other than http or https.
      return redirects > 0;
    default:
      return false;
  }
}

struct Sink {
  std::string body;
  bool over_cap = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than were given makes libcurl stop with a write error, and over_cap
  // tells this apart from other write errors. For example, with 4 MiB minus 10 bytes held, a
  // 16-byte chunk stops the transfer.
  if (sink->body.size() + n > MAX_REPLY_BYTES) {
    sink->over_cap = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr std::string_view NOT_HTTP = "地址不是 http 或 https";

bool has_control_character(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string choose_proxy(const std::string& endpoint, const program::EnvLookup& env) {
  // This is a substring test: an endpoint containing either text anywhere gets no proxy.
  if (endpoint.find("://127.0.0.1") != std::string::npos || endpoint.find("://localhost") != std::string::npos) {
    return "";
  }
  std::optional<std::string> proxy;
  if (starts_with_nocase(endpoint, "https://")) {
    proxy = first_set(env, {"HTTPS_PROXY", "https_proxy"});
  } else if (starts_with_nocase(endpoint, "http://")) {
    proxy = first_set(env, {"HTTP_PROXY", "http_proxy"});
  }
  // An endpoint of another scheme reaches here with no proxy and looks only at ALL_PROXY.
  if (!proxy) proxy = first_set(env, {"ALL_PROXY", "all_proxy"});
  // The empty string is set explicitly below, which tells libcurl to use no proxy instead of
  // reading the environment itself.
  return proxy.value_or("");
}

HttpReply post_ai_request(const AiRequest& request, const ExchangeOptions& options) {
  init_curl_once();
  const program::EnvLookup env = options.env ? options.env : program::process_env();
  // A header value cannot carry line breaks; refusing them keeps the key
  // from adding headers of its own.
  if (has_control_character(request.key)) throw Error(request_error_text("API Key 含有控制字符"));

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw Error(request_error_text("无法创建 HTTP 客户端"));
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;

  std::unique_ptr<curl_slist, ListFree> headers;
  // The empty "Expect:" stops libcurl from sending Expect: 100-continue for larger bodies.
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    headers.reset(curl_slist_append(headers.release(), h));
  }
  const std::string proxy = choose_proxy(request.endpoint, env);
  const std::string no_proxy = first_set(env, {"NO_PROXY", "no_proxy"}).value_or("");

  curl_easy_setopt(c, CURLOPT_URL, request.endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  // Credentials stay with the first scheme, host and port.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timings.ai_connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timings.ai_total.count()));
  // Without signals, libcurl's name-lookup time-out does not rely on SIGALRM, which matters on
  // worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy, so request.body must stay alive until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // Rejects a reply whose announced length is over the cap before any body arrives; collect covers
  // replies that announce no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // With no key, no Authorization header is sent.
  if (!request.key.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, request.key.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // This is checked first so that the cap gets its own text whichever way it was hit.
    if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) throw Error(request_error_text("回复超过 4 MiB"));
    long redirects = 0;
    // The redirect count decides whether an unsupported scheme came from a redirect.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    // The page reads why in the program's words; libcurl's own text is the
    // cause, for the log.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // Any scheme but http and https: the endpoint's own, or a redirect's.
    const std::string why = code == CURLE_UNSUPPORTED_PROTOCOL ? std::string(NOT_HTTP) : transport::curl_reason(code);
    throw Error(is_transport_failure(code, redirects) ? network_error_text(why) : request_error_text(why), {detail});
  }
  HttpReply reply;
  // Any status, 4xx and 5xx included, is handed back; run_ai_action decides what to do with it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

json::Ordered ai_result_record(const AiResult& r) {
  json::Ordered o = json::Ordered::object();
  o["text"] = r.text;
  o["provider"] = r.provider;
  o["model"] = r.model;
  return o;
}

std::string read_api_key(const AiConfig& config, ports::DataProtection& protection) {
  // A missing stored key is not an error: the request then goes without a bearer.
  if (!config.encrypted_key) return "";
  crypto::Bytes blob;
  try {
    blob = crypto::base64_decode(*config.encrypted_key);
  } catch (const Error&) {
    throw Error(ports::KEY_CORRUPT_TEXT);
  }
  // Failures of unprotect propagate with the protection's own text.
  std::vector<std::uint8_t> plain = protection.unprotect(blob);
  std::string key(plain.begin(), plain.end());
  if (!text::is_valid_utf8(key)) throw Error("AI Key 解密失败，请重新填写");
  return key;
}

AiResult run_ai_action(const AiStore& store, const AiArgs& args, const ExchangeOptions& options) {
  const AiConfig config = store.config();
  const std::string key = read_api_key(config, store.protection());
  const AiRequest request = build_ai_request(config, key, args);
  const HttpReply reply = post_ai_request(request, options);
  // Statuses below 400 go to read_ai_answer as they are.
  if (reply.status >= 400) throw Error(http_error_text(reply.status, reply.body));
  return AiResult{read_ai_answer(reply.body), request.provider, request.model};
}

}  // namespace zelto::ai
