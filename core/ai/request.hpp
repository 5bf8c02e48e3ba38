#pragma once
// The AI action as data: the provider table, the endpoint rule, the prompts,
// the request body, the reading of an answer and every error text of the
// action. Nothing here touches the network, the key store or a clock.
#include <optional>
#include <string>
#include <string_view>

#include "core/ai/store.hpp"

namespace zelto::ai {

inline constexpr std::size_t MAX_INPUT_CHARS = 20000;
inline constexpr std::size_t MAX_ANSWER_CHARS = 20000;
inline constexpr std::size_t MAX_ERROR_MESSAGE_CHARS = 240;
inline constexpr int MAX_TOKENS = 1600;
inline constexpr double TEMPERATURE = 0.2;
inline constexpr const char* CHAT_PATH = "/chat/completions";

struct ProviderInfo {
  std::string_view name;
  std::string_view default_base;   // empty: the user must give one
  std::string_view default_model;  // empty: the user must give one
  bool key_required;
};

// "deepseek", "openai", "ollama" (lower case); none for anything else.
const ProviderInfo* find_provider(std::string_view name);

// What the page asks for.
struct AiArgs {
  std::string action;
  std::string input;
  std::optional<std::string> instruction;
  std::optional<std::string> language;
};

// One request, ready to send.
struct AiRequest {
  std::string provider;  // lower case
  std::string endpoint;
  std::string model;
  std::string body;  // compact JSON, sorted keys
  std::string key;   // trimmed; empty: no Authorization header
};

// The endpoint of a base URL without its trailing "/": unchanged when it
// already ends with "/chat/completions" (case-sensitive), else that suffix appended.
std::string endpoint_for(std::string_view base_without_slashes);

// The system prompt and user message of an action (already trimmed and
// lower-cased); optional arguments that are null or blank take their default.
struct Prompt {
  std::string system;
  std::string user;
};
std::optional<Prompt> action_prompt(std::string_view action, const std::string& input,
                                    const std::optional<std::string>& instruction,
                                    const std::optional<std::string>& language);

// {"max_tokens":1600,"messages":[system, user],"model":...,"stream":false,"temperature":0.2}
std::string request_body(const std::string& model, const Prompt& prompt);

// Where requests of these settings go: the stored base URL without its
// trailing "/", else the provider's default (empty provider: "deepseek");
// empty when there is none (an OpenAI-compatible provider without one).
std::string request_base(const AiConfig& config);

// Steps after the key has been read back: the key check, provider, base URL,
// endpoint, model, input and action, each failing with its text. `key` is the
// plain key ("" without one).
AiRequest build_ai_request(const AiConfig& config, const std::string& key, const AiArgs& args);

// The answer of a status below 400: the trimmed content of the first choice,
// cut to 20,000 characters. Throws "AI 返回了非 JSON 数据: <cause>" or
// "AI 没有返回文本结果".
std::string read_ai_answer(std::string_view body);

// "AI 请求失败: HTTP <status>：<message>", the message from the error body,
// cleaned and capped as every server text shown (core/util/clean_text.hpp).
std::string http_error_text(long status, std::string_view body);

// "AI 请求失败: 网络错误：<kind>" and "AI 请求失败: <cause>".
std::string network_error_text(std::string_view kind);
std::string request_error_text(std::string_view cause);

}  // namespace zelto::ai
