/*
 * Forwards the history page commands to the clip flow, turning the snapshot into a JSON array and
 * a failed recopy into an Error.
 */
#include "core/clip/history_commands.hpp"

#include "core/clip/flow.hpp"
#include "core/util/error.hpp"

namespace zelto::clip {

json::Ordered clip_history(ClipSync& clip) {
  json::Ordered out = json::Ordered::array();
  for (const HistoryItem& item : history_snapshot(clip)) out.push_back(history_item_to_json(item));
  return out;
}

void clip_recopy(ClipSync& clip, std::string text) { copy_text(clip, std::move(text)); }

void clip_recopy_id(ClipSync& clip, std::uint64_t id) {
  // recopy_history_item reports failure only as false, so the page always sees the same fixed
  // text.
  if (!recopy_history_item(clip, id)) throw Error(HISTORY_ITEM_EXPIRED);
}

void clip_history_clear(ClipSync& clip) { clear_history(clip); }

}  // namespace zelto::clip
