#pragma once
// The user's own ways of sending PC files: dropped on the management window
// (send_paths) or picked in the send dialog (pick_and_send), and the toast
// that reports a picked send.
#include <optional>
#include <string>
#include <vector>

#include "app/files/send_files.hpp"

namespace zelto::app {

// The targets of a send the user asked for: devices without `app`, the given
// one only when an id is given; the connected ones, else all of them. Throws
// zelto::Error "没有已配对的设备" when there is none.
std::vector<files::Target> send_targets(files::QueueEngine& engine, const std::optional<std::string>& peer);

// Queues the paths for send_targets on the outside pool (send_outside), in the
// place of the first path, and starts the drains. Throws send_targets' or
// queueing's error.
net::awaitable<SendCounts> send_paths(SendParts parts, rt::Place place, std::optional<std::string> peer,
                                      std::vector<std::string> paths);

// Opens the send dialog; the picked files go to send_result_toast. UI thread.
void pick_and_send(const std::shared_ptr<App>& app, std::optional<std::string> peer);

// The toast that reports a send picked in the dialog (or its error).
json::Value send_result_toast_payload(std::size_t sent, std::size_t queued);
// Runs the send on the runtime and emits its toast.
void send_result_toast(App& app, std::optional<std::string> peer, std::vector<std::string> paths);

}  // namespace zelto::app
