#pragma once
// The PC file-system service that a paired device uses when the user allows
// it: one request in, one reply object and payload out. Blocking; the engine
// runs it on the outside pool, one call per request, in parallel, each in the
// share of the place its request names (pcfs_request_place).
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/pcfs_host.hpp"
#include "core/files/pcfs_listing.hpp"

namespace zelto::files {

struct PcfsReply {
  nlohmann::json object;  // the op's reply keys; the engine adds t, rid, ok
  std::vector<std::uint8_t> payload;
};

// Runs the op of an `fs` request header ("roots", "list", "walk", "stat",
// "mkdir", "create", "rename", "delete", "copy", "move", "thumb",
// "setmtime") and returns its reply, or throws zelto::Error with the text
// the device is to see.
PcfsReply pcfs_handle(const PcfsHost& host, const nlohmann::json& request, const PcfsLimits& limits = {});

// Where a request waits: the place of the folder or file it names first
// ("path", "dir", the first of "paths"), found without asking the disk; for
// "roots" (every place at once) and for a path that names none, "places".
rt::Place pcfs_request_place(const PcfsHost& host, const nlohmann::json& request);

// Whether the request holds much memory while it runs: a "walk" holds up to
// 50,000 entries (some 8 MiB), so a device runs only a few at once
// (rt::Asker::large).
bool pcfs_request_large(const nlohmann::json& request);

}  // namespace zelto::files
