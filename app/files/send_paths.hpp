#pragma once
// The user's own ways of sending PC files: dropped on the management window
// (send_paths) or picked in the send dialog (pick_and_send).
#include <optional>
#include <string>
#include <vector>

#include "app/files/send_files.hpp"

namespace zelto::app {

// Chooses the targets (devices without `app`, the given one only when an id
// is given; the connected ones, else all of them) and hands the paths to
// queue_send. Throws zelto::Error "没有已配对的设备" when there is no target,
// and queue_send's error when nothing was queued.
SendCounts enqueue_paths(App& app, const std::optional<std::string>& peer, const std::vector<std::string>& paths);

// Opens the send dialog; the picked files go to send_result_toast. UI thread.
void pick_and_send(const std::shared_ptr<App>& app, std::optional<std::string> peer);

}  // namespace zelto::app
