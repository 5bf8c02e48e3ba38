/*
 * Keeps the AI settings in memory and in ai.json. parse_ai_file and ai_file_text convert between
 * the file text and AiConfig, and open_ai_store loads the file once, treating any failure as the
 * empty configuration. AiStore::save validates the provider, seals a new key through the
 * DataProtection port and decides whether the old key survives. It compares request_base before
 * and after the change to make that decision. The new values are then swapped into config_ under
 * mutex_ and the file is written. save_mutex_ serializes whole saves, while mutex_ is held only
 * for a copy or the swap, so config() readers never wait on the keyring.
 */
#include "core/ai/store.hpp"

#include <system_error>

#include "core/ai/request.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/atomic_file.hpp"
#include "core/json/schema_document.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "core/util/text.hpp"

namespace zelto::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_FIELDS[] = {"schema", "config"};
// The field count passed here matches the length of FILE_FIELDS, as 4 does for CONFIG_FIELDS.
const json::RecordShape FILE_SHAPE{"AiFile", FILE_FIELDS, 2};
constexpr std::string_view CONFIG_FIELDS[] = {"provider", "base_url", "model", "encrypted_key"};
const json::RecordShape CONFIG_SHAPE{"AiConfig", CONFIG_FIELDS, 4};

AiConfig read_config(json::Reader& r) {
  AiConfig c;
  r.read_record(
      CONFIG_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: c.provider = r.read_string(); break;
          case 1: c.base_url = r.read_string(); break;
          case 2: c.model = r.read_string(); break;
          // The key may be absent, so it is read into an optional; the other fields are plain
          // strings.
          case 3: c.encrypted_key = r.read_option_string(); break;
        }
      },
      [](std::size_t) { return true; });
  return c;
}

bool is_known_provider(const std::string& p) { return p == "deepseek" || p == "openai" || p == "ollama"; }

}  // namespace

std::optional<AiConfig> parse_ai_file(std::string_view text) {
  AiConfig config;
  auto read_payload = [&](json::Reader& r) { config = read_config(r); };
  // Only schema 1 is accepted. A different schema or malformed text gives none.
  if (!json::read_schema_document(text, FILE_SHAPE, 1, read_payload)) return std::nullopt;
  return config;
}

std::string ai_file_text(const AiConfig& c) {
  json::Ordered config = json::Ordered::object();
  config["provider"] = c.provider;
  config["base_url"] = c.base_url;
  config["model"] = c.model;
  // An absent key writes no field at all, so the file read back has no key either.
  if (c.encrypted_key) config["encrypted_key"] = *c.encrypted_key;
  json::Ordered doc = json::Ordered::object();
  doc["schema"] = 1;
  doc["config"] = std::move(config);
  return json::to_pretty(doc);
}

AiStore::AiStore(fs::path path, AiConfig config, std::shared_ptr<ports::DataProtection> protection)
    : path_(std::move(path)), protection_(std::move(protection)), config_(std::move(config)) {}

AiConfig AiStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

json::Value AiStore::save(const std::string& provider, const std::string& base_url, const std::string& model,
                          const std::optional<std::string>& api_key) {
  const std::string lowered = text::ascii_lower(text::trim_white_space(provider));
  if (!is_known_provider(lowered)) throw Error(PROVIDER_ERROR);
  std::lock_guard saving(save_mutex_);
  // save_mutex_ is taken before config() takes mutex_, and always in that order. The copy
  // therefore cannot change under a save that is in progress.
  AiConfig next = config();
  next.provider = lowered;
  next.base_url = text::trim_white_space(base_url);
  next.model = text::trim_white_space(model);
  if (api_key) {
    const std::string key = text::trim_white_space(*api_key);
    // The key is cleared first, so a blank api_key removes the stored one, while a non-blank one
    // is replaced by its new seal.
    next.encrypted_key.reset();
    // The keyring is asked before anything changes: it may take seconds, or
    // wait for the user to unlock it, and meanwhile an AI action must see the
    // old server with the old key. A seal that fails changes nothing.
    if (!key.empty()) next.encrypted_key = crypto::base64_encode(protection_->protect(crypto::as_bytes(key)));
  } else if (request_base(next) != request_base(config())) {
    // A key goes only to the server it was saved for: one that no new key
    // comes with is dropped, never sent to the new server.
    next.encrypted_key.reset();
  }
  {
    // Provider, base URL, model and key change together.
    std::lock_guard lock(mutex_);
    // The whole config is replaced in one assignment, so config() returns either all of the old
    // values or all of the new ones.
    config_ = next;
  }
  // The file is written after memory has changed. If the write throws, the in-memory values
  // already hold the new settings.
  json::write_file_atomic(path_, ai_file_text(next), 0600);
  return ai_status_of(next);
}

std::shared_ptr<AiStore> open_ai_store(const fs::path& data_dir, std::shared_ptr<ports::DataProtection> protection) {
  std::error_code ec;
  // An existing directory is not an error. Any other failure aborts with the OS error text.
  fs::create_directories(data_dir, ec);
  if (ec) throw Error(os_error_text(ec));
  const fs::path path = data_dir / AI_FILE;
  AiConfig config;
  try {
    // When nothing is read, and also when parsing fails, config stays the default empty AiConfig.
    if (auto text = read_regular_file(path)) {
      if (auto parsed = parse_ai_file(*text)) config = std::move(*parsed);
    }
  } catch (const Error&) {
    // An unreadable file is the empty configuration.
  }
  return std::make_shared<AiStore>(path, std::move(config), std::move(protection));
}

json::Value ai_status_of(const AiConfig& c) {
  // "configured" is true when a sealed key is stored or when the provider is "ollama". For
  // example, an empty provider with no key shows "deepseek" with configured false.
  const std::string provider = c.provider.empty() ? "deepseek" : c.provider;
  const bool key_set = c.encrypted_key.has_value();
  return json::Value{{"provider", provider},
                     {"baseUrl", c.base_url},
                     {"model", c.model},
                     {"keySet", key_set},
                     {"configured", key_set || provider == "ollama"}};
}

json::Value ai_status(const AiStore& store) { return ai_status_of(store.config()); }

}  // namespace zelto::ai
