#pragma once
// The AI settings: provider, base URL, model and the protected API key, kept
// in memory for the run and in ai.json (mode 0600) in the data directory. The
// key is stored only as a sealed blob (core/ports/key_protection.hpp), never
// in the clear, and never reaches a log, an error text or a page.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/reader.hpp"
#include "core/ports/key_protection.hpp"

namespace zelto::ai {

inline constexpr const char* AI_FILE = "ai.json";
inline constexpr const char* PROVIDER_ERROR = "AI 供应商只能是 DeepSeek、OpenAI 兼容或 Ollama";

struct AiConfig {
  std::string provider;  // "deepseek", "openai", "ollama" once saved; empty when never set
  std::string base_url;  // trimmed; empty: the provider's default
  std::string model;     // trimmed; empty: the provider's default
  std::optional<std::string> encrypted_key;  // standard Base64 of the sealed key

  bool operator==(const AiConfig&) const = default;
};

// The ai.json document: {"schema":1,"config":{...}}. Reading: every key is
// optional; none when the text is malformed or its schema is not 1.
std::optional<AiConfig> parse_ai_file(std::string_view text);
std::string ai_file_text(const AiConfig& config);

class AiStore {
 public:
  AiStore(std::filesystem::path path, AiConfig config, std::shared_ptr<ports::DataProtection> protection);
  AiStore(const AiStore&) = delete;
  AiStore& operator=(const AiStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  ports::DataProtection& protection() const { return *protection_; }
  // A copy taken under the lock.
  AiConfig config() const;
  // The page command ai_save; see ai_save below.
  json::Value save(const std::string& provider, const std::string& base_url, const std::string& model,
                   const std::optional<std::string>& api_key);

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<ports::DataProtection> protection_;
  // Two saves never interleave; held across the keyring and the write.
  std::mutex save_mutex_;
  // The values: held for a copy or an update only, so that a reader (the
  // page's status, on the UI thread) never waits for the keyring.
  mutable std::mutex mutex_;
  AiConfig config_;
};

// Creates the data directory (its failure is the start-up's error) and loads
// ai.json; a missing, unreadable, malformed or foreign-schema file gives the
// empty configuration.
std::shared_ptr<AiStore> open_ai_store(const std::filesystem::path& data_dir,
                                       std::shared_ptr<ports::DataProtection> protection);

// The status object of the pages (sorted keys): provider ("deepseek" when
// none is stored), baseUrl, model, keySet, configured.
json::Value ai_status_of(const AiConfig& config);
json::Value ai_status(const AiStore& store);

// Provider trimmed and lower-cased (else PROVIDER_ERROR, nothing changes);
// base URL and model trimmed. `api_key`: none keeps the stored key, unless
// the save changes the server requests go to (request_base), which drops it:
// a key never goes to a server it was not saved for. A blank key removes the
// stored one; any other is sealed first, before anything changes (failure:
// the protection's text, and nothing changes, in memory or in ai.json). Then
// provider, base URL, model and key change together, so that an AI action
// never sees one without the others, ai.json is written (a write error is
// returned; memory keeps the new values) and the status object returned.
inline json::Value ai_save(AiStore& store, const std::string& provider, const std::string& base_url,
                           const std::string& model, const std::optional<std::string>& api_key) {
  return store.save(provider, base_url, model, api_key);
}

}  // namespace zelto::ai
