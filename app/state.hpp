#pragma once
// What the pages learn of the program: the state snapshot with its peer
// entries, and the small emitters every part of the shell uses.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/config/config.hpp"
#include "core/engine/engine.hpp"

namespace zelto::app {

// The peer entries of the snapshot: connected peers first (stored order kept
// within each group), a later peer with the same display name and address as
// an earlier one left out.
json::Value peer_views(const std::vector<Peer>& peers, const std::vector<ConnectedPeer>& connected,
                       const std::set<std::string>& key_mismatch);

// The settings as the pages see them: every key, the relay's signing secret
// as null. Null when a path setting has no UTF-8 form.
json::Value settings_for_pages(const Settings& settings);

// The whole state, for get_state and the "state" event. Any thread.
json::Value state_snapshot(App& app);
// emit "state" with a fresh snapshot.
void emit_state(App& app);

// The local addresses may have changed: emit "state" when they differ from
// those the last "state" event carried. Any thread.
void addresses_changed(App& app);
// Starts App::address_watch, which calls addresses_changed after each change
// the system announces (a log line when it cannot watch).
void watch_addresses(App& app);

// emit "setup" {"stage", "text"}.
void emit_setup(App& app, const std::string& stage, const std::string& text);
// The clipboard history changed: emit "clipHistory" {}.
void on_history_change(App& app);

}  // namespace zelto::app
