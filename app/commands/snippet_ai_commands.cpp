#include "app/commands/snippet_ai_commands.hpp"

#include "core/ai/run.hpp"
#include "core/ai/store.hpp"
#include "core/clip/flow.hpp"
#include "core/rt/outside_places.hpp"
#include "core/snippets/store.hpp"
#include "core/util/error.hpp"
#include "platform/linux/key_protection.hpp"

namespace zelto::app {

namespace {

// The command's own task: the action on the blocking pool, the answer to the
// clipboard, the result with its keys in order.
net::awaitable<ipc::Outcome> ai_run_command(std::shared_ptr<const ai::AiStore> store, ai::AiArgs args,
                                            ai::AiRunOptions options) {
  json::Ordered result = co_await ai::ai_run(std::move(store), std::move(args), std::move(options));
  co_return ipc::Outcome(result);
}

}  // namespace

void wire_snippet_ai_services(App& app) {
  app.services.open_snippet_store = [](App& a, const std::filesystem::path& folder) -> std::optional<std::string> {
    try {
      a.snippets = snippets::open_snippet_store(folder.parent_path());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  app.services.list_snippets = [](App& a) { return snippets::list_snippets(*a.snippets); };
  // An AI answer goes on the clipboard as the program's own write: the
  // listener takes it for an echo, so it is neither recorded nor sent.
  app.services.write_clipboard_text = [](App& a, const std::string& text) {
    if (a.clip) clip::write_clipboard_value(*a.clip, ClipContent::from_text(text));
  };
  app.services.merge_remote_snippet = [](App& a, const Snippet& snippet) {
    SnippetMerge merge;
    try {
      merge.stored = a.snippets->merge_remote_record(snippet);
      merge.changed = merge.stored.has_value();
    } catch (const std::exception& e) {
      merge.error = full_error_text(e);
    }
    return merge;
  };
  app.services.open_ai_store = [](App& a, const std::filesystem::path& data) -> std::optional<std::string> {
    try {
      a.ai = ai::open_ai_store(data, platform::make_key_protection({a.env, std::chrono::milliseconds(5000)}));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
}

snippets::SnippetHooks snippet_hooks(App& app) {
  App* a = &app;  // App outlives every command and event
  snippets::SnippetHooks hooks;
  hooks.emit = [a](const std::string& event, const json::Value& payload) { a->emit(event, payload); };
  hooks.copy_text = [a](const std::string& text) { a->services.copy_text(*a, text); };
  hooks.spawn_snippet_upload = [a] { a->services.spawn_snippet_upload(*a); };
  hooks.log = [a](std::string_view line) { a->log(line); };
  return hooks;
}

void register_snippet_ai_commands(App& app, ai::ExchangeOptions exchange) {
  App* a = &app;  // the UI thread's and the runtime's handlers: both stop before App goes
  const AppLink link(app);  // what runs on the outside pool, or after a wait there
  if (!exchange.env) exchange.env = app.env;
  ipc::Dispatcher& d = *app.dispatcher;
  d.sync("snippet_list", [a] { return ipc::Outcome(snippets::snippet_list(*a->snippets)); });
  d.sync("snippet_save", [a](std::optional<std::string> id, std::string title, std::string text, bool pinned) {
    return ipc::Outcome(snippets::snippet_save(*a->snippets, *a->engine, snippet_hooks(*a), id, title, text, pinned));
  });
  d.sync("snippet_delete", [a](std::string id) {
    return snippets::snippet_delete(*a->snippets, *a->engine, snippet_hooks(*a), id);
  });
  d.sync("snippet_activate", [a](std::string id, std::string text) {
    snippets::snippet_activate(*a->snippets, snippet_hooks(*a), id, text);
  });
  d.sync("ai_status", [a] { return ai::ai_status(*a->ai); });
  // Sealing a key asks the keyring (another program, up to its time limit).
  // The job holds the store, never App, while the keyring takes its time.
  d.outside("ai_save", rt::places::keyring(), [link](std::string provider, std::string base_url, std::string model,
                            std::optional<std::string> api_key) {
    std::optional<std::shared_ptr<ai::AiStore>> store = link.get([](App& live) { return live.ai; });
    if (!store) throw Error(std::string(QUITTING_TEXT));
    return ai::ai_save(**store, provider, base_url, model, api_key);
  });
  d.async("ai_run", [a, link, exchange](std::string action, std::string input, std::optional<std::string> instruction,
                                        std::optional<std::string> language) {
    ai::AiRunOptions options;
    options.exchange = exchange;
    // After the wait on the server: App may be going by then.
    options.deliver_answer = [link](const std::string& answer) {
      link.run([&](App& live) { live.services.write_clipboard_text(live, answer); });
    };
    return ai_run_command(a->ai, ai::AiArgs{std::move(action), std::move(input), std::move(instruction),
                                            std::move(language)},
                          std::move(options));
  });
}

}  // namespace zelto::app
