#pragma once
// The relay push channel: one long-lived task that keeps a WebSocket over TLS
// to the relay while the relay is on and the PC bound. It authenticates with
// the device key in its first frame, pings every 30 s (the first at once),
// reads the sealed snippet inbox when the relay accepts it and every 300 s,
// applies routed clipboard texts and pushed notifications, acknowledges
// queued frames, and reconnects with a back-off of 2 doubling to 60 s.
//
// Per connection one reader and one timer coroutine; every write goes through
// the timer coroutine's queue, so one write is in flight at a time. One loop
// per process: it re-reads the settings each pass, so switching the relay or
// the identity needs no second loop.
#include <memory>

#include "core/cloud/service.hpp"
#include "core/rt/net.hpp"

namespace zelto::cloud {

// Starts the loop on the service's executor, unless one is already running
// in this process (then it does nothing). Any thread.
void start_relay_loop(std::shared_ptr<CloudService> cloud);

// Ends the live connection, if any, and one being opened; the loop then goes
// on from its settings check (idles when switched off or unbound, comes back
// as a newly enrolled device). Any thread.
void close_relay_connection();

// Whether a loop of this process is running.
bool relay_loop_running();

}  // namespace zelto::cloud
