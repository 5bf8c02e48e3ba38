#pragma once
// The pairing link for test set-ups: printed on the standard error stream
// when ZORVIK_PRINT_PAIR_URI is present, again before each one expires.
#include <chrono>
#include <functional>
#include <string>

#include "core/program/process.hpp"
#include "core/rt/net.hpp"

namespace zelto::app {

// A printed link's token lives 300 s (pairing_uri); the next one is printed a
// minute before, so the newest printed link always works.
inline constexpr std::chrono::seconds PAIR_LINK_REPRINT{240};

// With ZORVIK_PRINT_PAIR_URI present (any value, also empty), writes
// "[pair] uri <uri>" to the standard error stream only: the URI carries a live
// pairing token, and app.log is what the diagnostics report copies. Returns
// whether it printed.
bool print_pair_uri_if_asked(const program::EnvLookup& env, const std::function<std::string()>& pairing_uri);

// Prints a new link every `every` on `executor`, for as long as it runs and
// `pairing_uri` gives one (an empty text ends it).
void keep_printing_pair_uri(const rt::Executor& executor, std::function<std::string()> pairing_uri,
                            std::chrono::milliseconds every);

}  // namespace zelto::app
