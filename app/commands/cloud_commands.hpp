#pragma once
// The cloud relay in the shell: its service over App (the engine's
// configuration, the page events, toasts, the clipboard and the snippet
// store), the slots it fills (start_relay and the snippet uploads) and its ten
// page commands.
#include <memory>

#include "app/app.hpp"
#include "core/cloud/service.hpp"

namespace zelto::app {

// The relay's service of this App, made on first use; the engine must run.
// Its relay address and trust come from App.env (ZELTO_API_BASE,
// CURL_CA_BUNDLE).
std::shared_ptr<cloud::CloudService> cloud_service(App& app);

// Fills start_relay, spawn_snippet_upload and upload_snippet_snapshot.
void wire_cloud_services(App& app);

// cloud_status, cloud_set_enabled and cloud_unbind on the UI thread; the
// seven that talk to the relay on the outside pool.
void register_cloud_commands(App& app);

}  // namespace zelto::app
