/*
 * Registers the clipboard history commands as synchronous handlers that call the clip functions on
 * a->clip, read at each call.
 */
#include "app/commands/clip_commands.hpp"

#include <cstdint>
#include <string>

#include "app/app.hpp"
#include "core/clip/history_commands.hpp"

namespace zelto::app {

void register_clip_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  // app.clip is used without a check, so it must be set before any of these commands run.
  d.sync("clip_history", [a] { return json::Value(clip::clip_history(*a->clip)); });
  d.sync("clip_recopy", [a](std::string text) { clip::clip_recopy(*a->clip, std::move(text)); });
  d.sync("clip_recopy_id", [a](std::uint64_t id) { clip::clip_recopy_id(*a->clip, id); });
  d.sync("clip_history_clear", [a] { clip::clip_history_clear(*a->clip); });
}

}  // namespace zelto::app
