/*
 * Turns the stored AI settings and a page's arguments into one ready chat-completions request, and
 * turns the server's reply or failure back into text. build_ai_request checks the key, then
 * resolves the provider through the PROVIDERS table, the base URL, the model, the input and the
 * action, each with its own error text. action_prompt chooses the prompt, request_body serializes
 * it and endpoint_for appends the chat path. read_ai_answer and http_error_text read successful
 * and failed replies. request_base repeats the base-URL rule without throwing, for callers that
 * only need to know where requests go.
 */
#include "core/ai/request.hpp"

#include "core/json/writer.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::ai {

namespace {

// Looked up by exact lower-case name. An empty default_base or default_model means
// build_ai_request requires the user's value. "openai" has neither default.
constexpr ProviderInfo PROVIDERS[] = {
    {"deepseek", "https://api.deepseek.com/v1", "deepseek-chat", true},
    {"openai", "", "", true},
    {"ollama", "http://127.0.0.1:11434/v1", "qwen2.5:7b", false},
};

// A null, empty or white-space-only value gives the fallback. For example, a language of "  "
// gives the fallback language, and " English " gives "English".
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (value) {
    std::string t = text::trim_white_space(*value);
    if (!t.empty()) return t;
  }
  return std::string(fallback);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const ProviderInfo* find_provider(std::string_view name) {
  for (const ProviderInfo& p : PROVIDERS)
    if (p.name == name) return &p;
  return nullptr;
}

std::string endpoint_for(std::string_view base) {
  if (ends_with(base, CHAT_PATH)) return std::string(base);
  return std::string(base) + CHAT_PATH;
}

std::optional<Prompt> action_prompt(std::string_view action, const std::string& input,
                                    const std::optional<std::string>& instruction,
                                    const std::optional<std::string>& language) {
  if (action == "summary") {
    return Prompt{"你是剪贴板内容整理助手。只输出简洁、准确的中文摘要，不解释过程，不使用 Markdown 标题。",
                  "请总结下面的内容：\n\n" + input};
  }
  if (action == "translate") {
    return Prompt{"你是专业翻译。只输出译文，保留原文结构、代码、链接和专有名词，不添加解释。",
                  "请翻译成" + trimmed_or(language, "中文") + "：\n\n" + input};
  }
  if (action == "rewrite") {
    return Prompt{"你是文字编辑。只输出改写后的内容，不添加前言或解释。",
                  "要求：" + trimmed_or(instruction, "表达更清晰、简洁，保持原意") + "\n\n原文：\n" + input};
  }
  if (action == "ask") {
    return Prompt{"你是严谨的阅读助手。优先依据用户提供的文本回答；文本不足时明确说明。",
                  "问题：" + trimmed_or(instruction, "请解释这段内容") + "\n\n文本：\n" + input};
  }
  // Any other action gives no prompt, and build_ai_request turns that into its unsupported-action
  // error.
  return std::nullopt;
}

std::string request_body(const std::string& model, const Prompt& prompt) {
  json::Value body{{"max_tokens", MAX_TOKENS},
                   {"messages", json::Value::array({json::Value{{"content", prompt.system}, {"role", "system"}},
                                                    json::Value{{"content", prompt.user}, {"role", "user"}}})},
                   {"model", model},
                   {"stream", false},
                   {"temperature", TEMPERATURE}};
  return json::to_compact(body);
}

std::string request_base(const AiConfig& config) {
  const std::string provider =
      text::ascii_lower(text::trim_white_space(config.provider.empty() ? std::string("deepseek") : config.provider));
  std::string base = text::trim_white_space(config.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;
  const ProviderInfo* info = find_provider(provider);
  return info ? std::string(info->default_base) : std::string();
}

AiRequest build_ai_request(const AiConfig& config, const std::string& key, const AiArgs& args) {
  const std::string stored = config.provider.empty() ? "deepseek" : config.provider;
  // The key is checked before the provider is resolved. The comparison uses the stored text before
  // trimming and lower-casing, and only "ollama" may go without a key.
  if (key.empty() && stored != "ollama") throw Error("请先在设置中填写 AI API Key");

  const std::string provider = text::ascii_lower(text::trim_white_space(stored));
  const ProviderInfo* info = find_provider(provider);
  if (!info) throw Error("不支持的 AI 供应商：" + provider);

  std::string base = text::trim_white_space(config.base_url);
  // A blank stored base takes the provider default. Because "openai" has no default, it fails here
  // with the Base URL text.
  if (base.empty()) {
    base = info->default_base;
    if (base.empty()) throw Error("OpenAI 兼容接口需要填写 Base URL");
  } else {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty() && provider == "openai") throw Error("OpenAI 兼容接口需要填写 Base URL");
  }

  std::string model = text::trim_white_space(config.model);
  if (model.empty()) {
    model = info->default_model;
    if (model.empty()) throw Error("OpenAI 兼容接口需要填写模型名");
  }

  const std::string input = text::trim_white_space(args.input);
  if (input.empty()) throw Error("没有可交给 AI 的文本");
  // The limit is measured with text::count_scalars rather than the byte size of the trimmed input.
  if (text::count_scalars(input) > MAX_INPUT_CHARS) {
    throw Error("文本超过 " + std::to_string(MAX_INPUT_CHARS) + " 个字符，请缩短后再试");
  }

  const std::string action = text::ascii_lower(text::trim_white_space(args.action));
  // The action is trimmed and lower-cased first, so " Summary " selects the summary prompt.
  std::optional<Prompt> prompt = action_prompt(action, input, args.instruction, args.language);
  if (!prompt) throw Error("不支持的 AI 操作：" + action);

  // The key is trimmed only here. The endpoint and the body are both derived from the resolved
  // base and model.
  return AiRequest{provider, endpoint_for(base), model, request_body(model, *prompt), text::trim_white_space(key)};
}

std::string read_ai_answer(std::string_view body) {
  json::Value v;
  try {
    v = json::parse(body);
  } catch (const json::DecodeError& e) {
    // Only a parse failure keeps its cause in the text. Every wrong shape below shares the single
    // text in `none`.
    throw Error(std::string("AI 返回了非 JSON 数据: ") + e.what());
  }
  const char* none = "AI 没有返回文本结果";
  if (!v.is_object()) throw Error(none);
  auto choices = v.find("choices");
  // Only the first choice is read. Any other choices are ignored.
  if (choices == v.end() || !choices->is_array() || choices->empty()) throw Error(none);
  const json::Value& first = (*choices)[0];
  if (!first.is_object()) throw Error(none);
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) throw Error(none);
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) throw Error(none);
  std::string answer = text::trim_white_space(content->get_ref<const std::string&>());
  if (answer.empty()) throw Error(none);
  // An answer that is empty after trimming is an error rather than an empty result. Longer answers
  // are cut to MAX_ANSWER_CHARS.
  return text::truncate_scalars(answer, MAX_ANSWER_CHARS);
}

std::string http_error_text(long status, std::string_view raw_body) {
  // The body is converted to lossy UTF-8 before parsing, so a body that is not valid UTF-8 still
  // gives printable text when it is shown raw below.
  const std::string body = text::utf8_lossy(raw_body);
  std::optional<std::string> message;
  try {
    json::Value v = json::parse(body);
    // error.message is preferred over a top-level message. For example, status 401 with
    // {"error":{"message":"bad key"}} gives "AI 请求失败: HTTP 401：bad key".
    if (v.is_object()) {
      auto error = v.find("error");
      if (error != v.end() && error->is_object()) {
        auto m = error->find("message");
        if (m != error->end() && m->is_string()) message = m->get<std::string>();
      }
      if (!message) {
        auto m = v.find("message");
        if (m != v.end() && m->is_string()) message = m->get<std::string>();
      }
    }
  } catch (const json::DecodeError&) {
  }
  // When neither field is present, or the body is not JSON, the raw body is used instead, cut to
  // MAX_ERROR_MESSAGE_CHARS characters.
  if (!message) message = text::truncate_scalars(body, MAX_ERROR_MESSAGE_CHARS);
  // The server's words reach the page: one clean line, capped.
  return request_error_text("HTTP " + std::to_string(status) + "：" + text::clean_text(*message));
}

std::string network_error_text(std::string_view kind) { return request_error_text("网络错误：" + std::string(kind)); }

std::string request_error_text(std::string_view cause) { return "AI 请求失败: " + std::string(cause); }

}  // namespace zelto::ai
