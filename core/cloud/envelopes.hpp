#pragma once
// Sealed snippet envelopes: paired PCs on different networks exchange their
// whole snippet lists through the relay, each list sealed with AES-256-GCM
// under the pair's pre-shared key and bound to sender and recipient by its
// associated data, so the relay stores what it cannot read.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/service.hpp"
#include "core/snippets/snippet.hpp"

namespace zelto::cloud {

// The label at the head of every envelope's associated data; the same in
// every installation (15 characters).
inline constexpr std::string_view ENVELOPE_AAD_LABEL = "kelvornad/snip/";
// The largest plaintext that is uploaded.
inline constexpr std::size_t SNAPSHOT_MAX_BYTES = 6'291'456;

// label + recipient + "/" + sender.
std::string envelope_aad(std::string_view recipient, std::string_view sender);

// The compact JSON array of the records, nine keys each in declaration order,
// deleted_at null when there is none.
std::string snapshot_plaintext(const std::vector<Snippet>& snippets);

// One envelope to every paired PC ("windows"), in stored order; stops at the
// first failed upload. Quiet when unbound, on a bad key or with the relay off.
void upload_snippet_snapshot(CloudService& cloud);
// Opens the envelopes addressed to this PC and merges their snippets; emits
// snippetsChanged and clipHistory when the store changed.
void fetch_snippet_inbox(CloudService& cloud);

// The same on the options' pool (the outside pool, in the server's share),
// at most one run at a time with one more
// queued behind it (a burst of requests folds into that one rerun, which
// reads the latest state).
void spawn_snippet_upload(std::shared_ptr<CloudService> cloud);
void spawn_snippet_inbox(std::shared_ptr<CloudService> cloud);

}  // namespace zelto::cloud
