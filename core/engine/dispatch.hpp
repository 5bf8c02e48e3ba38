#pragma once
// Every application message that arrives on a live session goes through
// dispatch_message, one at a time per session, in arrival order.
#include "core/engine/session.hpp"

namespace zelto {

// Handles one message. Returns normally also for malformed or ignored
// messages; throws only what ends the session: "peer unpaired", the save error
// of unpairing, and the I/O errors of the receive handlers.
// Chunks keep their payload in the record they were opened in.
net::awaitable<void> dispatch_message(SessionContext& ctx, proto::OpenedMessage m);

// Limits on inbound texts.
constexpr std::size_t MAX_CLIP_TEXT = 1048576;
constexpr std::size_t MAX_URL_BYTES = 8191;
constexpr std::size_t MAX_SMS_CODE_BYTES = 16;

}  // namespace zelto
