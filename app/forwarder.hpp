#pragma once
// The shell's half of the engine's event channel: every event but clips is
// handed here one at a time, in emission order. Each gets its desktop side
// effects (logs, send queue, pairing prompt, set-up progress, snippets, the
// transfer list, wake and pairing hints, notifications, mirroring) and then
// reaches the pages as the "engine" event, unless it belongs to a
// file-manager job. Slow work runs on threads of its own or on the bounded
// workers of App (notifications, links): this never waits.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/engine/event.hpp"

namespace zelto::app {

void on_engine_event(const std::shared_ptr<App>& app, Event event);

// Takes a request off the pending list (nothing for none).
void drop_pair_request(App& app, std::optional<std::uint64_t> req);
// The user answered request `req` on the page: it leaves the list, and the
// window may come back for later requests again.
void on_pair_answered(App& app, std::uint64_t req);

// Whether the transfer belongs to a file-manager job or is one of the
// engine's quiet transfers.
bool is_job_transfer(App& app, const std::string& transfer);

// The notification of an SMS: title and lines (empty lines left out).
struct ToastText {
  std::string title;
  std::vector<std::string> lines;
  bool operator==(const ToastText&) const = default;
};
ToastText sms_toast(const ev::Sms& sms, bool copy_codes, const std::string& device_label);

// The program's gate for the phone's open-link requests (App::links):
// xdg-open by argument vector, App::limits.links, lines to the app log, the
// later count line on a timer of the runtime.
LinkGate::Options link_gate_options(App& app);

}  // namespace zelto::app
