#pragma once
// The HTTP exchange of an AI action, over libcurl, on the calling (blocking)
// thread, and the whole action around it.
//
// Only http and https are spoken, for the request and for redirects (at most
// 10); certificates are checked; the Authorization header never follows a
// redirect to another scheme, host or port; the reply body is capped at
// 4 MiB. The proxy is chosen here from the environment, not by libcurl: the
// scheme's variable, then ALL_PROXY, each upper case before lower case; none
// for an endpoint containing "://127.0.0.1" or "://localhost". NO_PROXY
// (then no_proxy) lists the exceptions.
#include <chrono>
#include <string>

#include "core/ai/request.hpp"
#include "core/ai/store.hpp"
#include "core/program/process.hpp"

namespace zelto::ai {

inline constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;
inline constexpr int MAX_REDIRECTS = 10;
inline constexpr const char* USER_AGENT = "Zelto desktop AI";

struct AiTimings {
  std::chrono::milliseconds ai_connect{8000};  // to connect, per attempt
  std::chrono::milliseconds ai_total{90000};   // the whole exchange, redirects included
};

struct ExchangeOptions {
  AiTimings timings;
  program::EnvLookup env;  // the process environment when empty
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// The proxy URL for this endpoint ("" for none).
std::string choose_proxy(const std::string& endpoint, const program::EnvLookup& env);

// Sends the request. Transport failures (name lookup, connect, TLS, time-out,
// redirects) throw "AI 请求失败: 网络错误：<kind>", every other failure
// "AI 请求失败: <cause>", kind and cause in the program's words
// (transport::curl_reason) with libcurl's own text as the error's cause, for
// the log. Any status is returned as it came.
HttpReply post_ai_request(const AiRequest& request, const ExchangeOptions& options);

struct AiResult {
  std::string text;
  std::string provider;
  std::string model;
};
// {"text","provider","model"} in that order.
json::Ordered ai_result_record(const AiResult& result);

// The key of the configuration, read back: "" without one; "AI Key 数据损坏，
// 请重新填写" for a stored text that is not Base64, the protection's own text
// when it cannot open the blob, "AI Key 解密失败，请重新填写" for bytes that
// are not UTF-8.
std::string read_api_key(const AiConfig& config, ports::DataProtection& protection);

// The action, on the outside pool: copies the settings, reads the key back,
// builds and sends the request and reads the answer. Each failing step throws
// its text; nothing is sent before every check has passed.
AiResult run_ai_action(const AiStore& store, const AiArgs& args, const ExchangeOptions& options);

}  // namespace zelto::ai
