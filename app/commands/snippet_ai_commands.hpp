#pragma once
// Snippets and AI actions in the shell: the set-up slots that open their
// stores, the store's side of the engine-event forwarder (list_snippets,
// merge_remote_snippet) and the seven page commands, each over App.
#include <string>

#include "app/app.hpp"
#include "core/ai/exchange.hpp"
#include "core/snippet_sync/commands.hpp"

namespace zelto::app {

// Fills open_snippet_store, list_snippets, merge_remote_snippet and
// open_ai_store (the wrapping key of the AI key is looked for with App.env).
void wire_snippet_ai_services(App& app);

// snippet_list, snippet_save, snippet_delete, snippet_activate, ai_status,
// ai_save and ai_run. `exchange` is how ai_run talks to the chat service
// (its env is App.env when empty).
void register_snippet_ai_commands(App& app, ai::ExchangeOptions exchange = {});

// What the snippet roads call in the shell: emit, the copy_text slot, the
// spawn_snippet_upload slot and App's log.
snippets::SnippetHooks snippet_hooks(App& app);

}  // namespace zelto::app
