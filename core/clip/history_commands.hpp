#pragma once
// The page commands on the clipboard history. Each is a plain function over
// the clip state; the IPC dispatcher reads the arguments and hands over the
// result or the error text.
#include <cstdint>
#include <string>

#include "core/clip/clip_sync.hpp"
#include "core/json/reader.hpp"

namespace zelto::clip {

inline constexpr const char* HISTORY_ITEM_EXPIRED = "这条历史已经过期";

// clip_history: every item, newest first, as in history.json.
json::Ordered clip_history(ClipSync& clip);

// clip_recopy {text}: copy_text. Never fails.
void clip_recopy(ClipSync& clip, std::string text);

// clip_recopy_id {id}: recopy_history_item; throws zelto::Error
// HISTORY_ITEM_EXPIRED when the item is gone or its file cannot be read.
void clip_recopy_id(ClipSync& clip, std::uint64_t id);

// clip_history_clear: clear_history. Never fails.
void clip_history_clear(ClipSync& clip);

}  // namespace zelto::clip
